#include "m_toolkitlog.h"

#include <glib.h>
#include <wx/log.h>

#include <cstring>
#include <string>

#include "m_log.h"

namespace {

// The log's levels: error, warning, detail.
constexpr int kError = 1, kWarning = 2, kDetail = 48;

// Whether a line of that level is written; false when there is no log to take it.
bool Takes(IUErrorLog* log, int level) { return log && log->GetLogLevel() > (level == kDetail ? 47 : level - 1); }

class CToolkitLog : public wxLog {
 protected:
  void DoLogRecord(wxLogLevel level, const wxString& message, const wxLogRecordInfo& info) override {
    const int ours = level <= wxLOG_Error ? kError : level == wxLOG_Warning ? kWarning : kDetail;
    IUErrorLog* log = q9log::Current();
    if (!Takes(log, ours)) return;
    const std::string text(message.utf8_str());
    q9log::WriteLine(log, ours, info.filename ? info.filename : "", info.line, info.func ? info.func : "wxWidgets",
                     text.c_str());
  }
};

GLogWriterOutput WriteGLibLine(GLogLevelFlags flags, const GLogField* fields, gsize count, gpointer) {
  const char* domain = nullptr;
  std::string message;
  for (gsize i = 0; i < count; ++i) {
    if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0 && fields[i].length < 0) {
      domain = static_cast<const char*>(fields[i].value);
    } else if (std::strcmp(fields[i].key, "MESSAGE") == 0) {
      const auto* v = static_cast<const char*>(fields[i].value);
      message = fields[i].length < 0 ? std::string(v) : std::string(v, static_cast<std::size_t>(fields[i].length));
    }
  }
  // Debug lines only when G_MESSAGES_DEBUG asks for them, as GLib's own writer has it.
  if (g_log_writer_default_would_drop(flags, domain)) return G_LOG_WRITER_HANDLED;
  const int ours = (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) ? kError
                   : (flags & G_LOG_LEVEL_WARNING)                       ? kWarning
                                                                         : kDetail;
  IUErrorLog* log = q9log::Current();
  // Before the program has a log (the toolkit's start), GLib's own writer.
  if (!log) return g_log_writer_default(flags, fields, count, nullptr);
  if (Takes(log, ours)) {
    const std::string where = std::string(domain && *domain ? domain : "GLib");
    q9log::WriteLine(log, ours, "", 0, where.c_str(), message.c_str());
  }
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

namespace q9log {

void RouteToolkitLog() {
  g_log_set_writer_func(&WriteGLibLine, nullptr, nullptr);
  RouteWxLog();
}

// wxWidgets deletes its active target when it ends.
void RouteWxLog() { delete wxLog::SetActiveTarget(new CToolkitLog); }

}  // namespace q9log
