// fuzz-deps: q9_fltsrv q9_platform_rpc
// The relay service's control interface as the service reads it: any payload
// for any of its 20 procedures is either refused whole or read into exactly
// the arguments it carries, which the client's writer turns back into the
// same bytes; an option never carries more than 256 bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "FltServiceWire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 100000) return 0;
  const std::uint16_t procedure = data[0] % (fltwire::kProcedureCount + 1);
  ++data;
  --size;
  q9rpc::Reader in(data, size);
  fltwire::Arguments arguments;
  if (!fltwire::ReadArguments(procedure, in, &arguments)) return 0;
  if (procedure >= fltwire::kProcedureCount) std::abort();
  if (arguments.data.size() > fltwire::kMaxOptionLength) std::abort();
  q9rpc::Writer out;
  fltwire::WriteArguments(procedure, arguments, out);
  if (out.bytes().size() != size || (size && std::memcmp(out.bytes().data(), data, size) != 0)) std::abort();
  return 0;
}
