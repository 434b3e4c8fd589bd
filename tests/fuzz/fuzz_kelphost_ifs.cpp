// fuzz-deps: q9_kelphost_ifs
// The channel's request reader on any bytes: a request of operation 1 reads
// whole or is refused, and one that reads writes back to as many bytes that
// read as the same request; its
// parameter set loads whole or is refused, and a set that loaded saves to
// bytes that load again to the same set.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "KelphostIfs.h"

namespace {

std::vector<std::uint8_t> Saved(CPropertyBag2Ex* set) {
  std::vector<std::uint8_t> bytes;
  if (FAILED(SaveParameterSet(set, &bytes))) std::abort();
  return bytes;
}

void CheckSet(const std::uint8_t* data, std::size_t size) {
  CPropertyBag2Ex* set = nullptr;
  if (FAILED(LoadParameterSet(data, size, &set))) {
    if (set) std::abort();
    return;
  }
  const std::vector<std::uint8_t> first = Saved(set);
  CPropertyBag2Ex* again = nullptr;
  if (FAILED(LoadParameterSet(first.data(), first.size(), &again)) || again->size() != set->size()) std::abort();
  if (Saved(again) != first) std::abort();
  static_cast<IPropertyBag*>(again)->Release();
  static_cast<IPropertyBag*>(set)->Release();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  q9rpc::Reader reader(data, size);
  KelphostTransfer request;
  if (ReadTransferRequest(reader, &request) && reader.Done()) {
    // The same size (padding aside, the same bytes) and the same request again.
    q9rpc::Writer back;
    WriteTransferRequest(back, request);
    if (back.bytes().size() != size) std::abort();
    q9rpc::Reader again(back.bytes().data(), back.bytes().size());
    KelphostTransfer second;
    if (!ReadTransferRequest(again, &second) || !again.Done() || second.first != request.first ||
        second.value != request.value || second.second != request.second)
      std::abort();
    CheckSet(request.first.data(), request.first.size());
  }
  // The bytes as a set alone too, so the set reader is reached without a frame.
  CheckSet(data, size);
  return 0;
}
