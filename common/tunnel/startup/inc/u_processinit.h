// The process's one start-up step for the event handler.
#pragma once

// Installs, in this order, the operations of the process-wide event handler
// that the transport's later layers answer:
//   1. the certificate decisions (events 1, 2, 4, 19 and 25, with the dialogs'
//      resources);
//   2. the proxy credentials (events 6 and 20, with the process's cache);
//   3. the proxy discovery (events 5, 10, 11 and 43).
// A program calls it once at start, before it makes a channel; the API library
// calls it when it is loaded. Later calls do nothing, so a program and a
// library it loads may both call it. Until it has run, those events get the
// handler's defaults: a server certificate is not accepted, no credentials
// are given and no proxy is found.
void InitProcessEventHandler();
