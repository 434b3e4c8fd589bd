/*
 * A layer that opens and closes its transport and keeps the open flag in step with it.
 */
#include "u_compressionchannel.h"

#include "m_exception.h"
#include "m_log.h"

UCompressionChannel::UCompressionChannel(IUChannel* transport)
    : IUChannelImpl(transport), m_pConstructorTransport(transport) {}

int UCompressionChannel::Open() {
  int result = 0;
  try {
    if (!m_iTransport) Q9_THROW(-1, "UCompressionChannel::Open()", "m_iTransport is NULL");
    // Opening twice is harmless: the transport is not opened again.
    if (m_bOpened) return 0;
    result = m_iTransport->Open();
    m_bOpened = result == 0;
  }
  Q9_CATCH_BOUNDARY("UCompressionChannel::Open", "UCompressionChannel::Open() - EXCEPTION", result)
  return result;
}

// Puts the constructor's transport back at the end, so a transport set later lasts until the next
// Close.
int UCompressionChannel::Close() {
  int result = 0;
  m_bOpened = false;
  try {
    if (m_iTransport) m_iTransport->Close();
  }
  Q9_CATCH_BOUNDARY("UCompressionChannel::Close", "UCompressionChannel::Close() - EXCEPTION", result)
  m_iTransport = m_pConstructorTransport;
  return result;
}
