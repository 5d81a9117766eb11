// The integrity reference decoder: strict standard base64, inflation bounded to one byte over
// the 8192 expected, end of stream and no trailing data. Whatever it accepts is a 128 x 128
// grid of levels 0-15 that encodes and decodes back to itself; the analysis never raises for a
// damaged reference and reports "UNKNOWN" exactly when the decoder refuses.
//
// An input starting with a zero byte carries the compressed bytes themselves (the harness
// encodes them), so that the fuzzer can mutate the zlib stream under the base64 layer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/evidence/integrity.hpp"
#include "core/foundation/base64.hpp"
#include "core/foundation/errors.hpp"
#include "core/foundation/json.hpp"
#include "core/media/image.hpp"
#include "fuzz_support.hpp"

namespace {

const lumitra::RgbImage& candidate() {
  static const lumitra::RgbImage image = [] {
    lumitra::RgbImage made(24, 16);
    for (std::size_t i = 0; i < made.pixels.size(); ++i) {
      made.pixels[i] = static_cast<std::uint8_t>(i * 37 % 251);
    }
    return made;
  }();
  return image;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace integrity = lumitra::integrity;
  std::string reference;
  if (size > 0 && data[0] == 0) {
    reference = lumitra::b64e_standard(lumitra::ByteView(data + 1, size - 1));
  } else {
    reference.assign(reinterpret_cast<const char*>(data), size);
  }
  const lumitra::Json encoded(reference);

  bool decoded = false;
  try {
    const std::vector<std::uint8_t> values = lumitra::detail::_decode_reference(encoded);
    decoded = true;
    LUMITRA_FUZZ_CHECK(values.size() == integrity::REFERENCE_CELLS);
    for (std::uint8_t v : values) LUMITRA_FUZZ_CHECK(v < integrity::QUANT_LEVELS);
    const std::string again = lumitra::detail::_encode_reference(values);
    LUMITRA_FUZZ_CHECK(lumitra::detail::_decode_reference(lumitra::Json(again)) == values);
  } catch (const lumitra::InvalidInput&) {
  }
  // Any other error type would escape here and fail the run.

  lumitra::JsonObject record{{"reference", encoded},
                             {"source_width", candidate().width},
                             {"source_height", candidate().height}};
  const lumitra::Json analysis = lumitra::analyze_integrity(candidate(), lumitra::Json(record));
  const std::string& status = analysis.at("status").as_string();
  LUMITRA_FUZZ_CHECK((status == "UNKNOWN") == !decoded);
  if (!decoded) {
    LUMITRA_FUZZ_CHECK(analysis.as_object().size() == 4);
    LUMITRA_FUZZ_CHECK(analysis.at("error").as_string().rfind(
                           "Unable to decode integrity reference: ", 0) == 0);
  }
  return 0;
}
