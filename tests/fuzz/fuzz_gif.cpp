// fuzz-deps: q9_client_controls_logic
// The animated-picture player's decoder and loader: any bytes decode or are
// refused without reading or writing outside a buffer; a loaded animation
// composes every frame within its canvas, and its timer steps stay sound.
#include <cstddef>
#include <cstdint>

#include "ctl_gif.h"

namespace {
class Host : public q9ctl::IGifHost {
 public:
  void GifResize(int, int) override {}
  void GifInvalidate(bool) override {}
  void GifSetTimer(int) override {}
  void GifKillTimer() override {}
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  q9ctl::GifImage image;
  q9ctl::DecodeGifImage(data, size, image);
  if (image.pixels.size() != static_cast<std::size_t>(image.width) * image.height) __builtin_trap();
  Host host;
  CGifDisplay display(&host, q9ctl::RGB(240, 240, 240));
  if (!display.LoadData(data, size)) return 0;
  if (display.Canvas().size() != static_cast<std::size_t>(display.Width()) * display.Height()) __builtin_trap();
  const std::size_t frames = display.Frames().size();
  for (std::size_t i = 0; i < frames + 2 && i < 64; ++i) display.OnTimer();
  display.Start();
  display.OnTimer();
  display.Stop();
  for (std::uint8_t v : display.Canvas()) (void)display.ColourOf(v);
  return 0;
}
