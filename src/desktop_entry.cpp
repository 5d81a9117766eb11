// Entry point: the diagnostics report, or the desktop window.

#include <openssl/crypto.h>
#include <vips/vips.h>

#include <QtGlobal>
#include <exception>
#include <iostream>
#include <opencv2/core/utility.hpp>
#include <opencv2/videoio/registry.hpp>
#include <string>
#include <string_view>

#include "client/cloud.hpp"
#include "config.hpp"
#include "core/foundation/errors.hpp"
#include "core/foundation/json.hpp"
#include "core/media/image.hpp"
#include "core/watermark/dct8.hpp"
#include "gui/main.hpp"

namespace lumitra {
namespace {

constexpr std::string_view kPinConfigured =
    "configured; operator identity must be independently verified";
constexpr std::string_view kPinMissing = "missing/invalid; cloud operations blocked";

// The widget toolkit's version as a number: major.minor (6.4).
double toolkit_version() {
  std::string_view text = qVersion();
  std::size_t first = text.find('.');
  std::size_t second = text.find('.', first == std::string_view::npos ? 0 : first + 1);
  std::string major_minor(text.substr(0, second));
  return std::stod(major_minor);
}

int print_diagnostics(const Config& cfg) {
  // Load every component library without creating a window, touching the data directory or
  // the network.
  OPENSSL_init_crypto(0, nullptr);
  init_image_library();
  cv::videoio_registry::hasBackend(cv::CAP_FFMPEG);
  float block[64] = {};
  dct8_forward(block, block);  // makes the transform plans

  std::string_view pin_state = kPinMissing;
  try {
    CloudClient client(EndpointPolicy::of(cfg));
    pin_state = kPinConfigured;
  } catch (const CloudError&) {
  }

  JsonObject report;
  report.set("version", Json(APP_VERSION));
  report.set("channel", Json(BUILD_CHANNEL));
  report.set("api_url", Json(cfg.api_url));
  report.set("pin_state", Json(pin_state));
  report.set("frozen", Json(FROZEN));
  report.set("tk", Json(toolkit_version()));
  report.set("opencv", Json(cv::getVersionString()));
  report.set("vips", Json(std::string(vips_version_string())));
  report.set("fftw", Json(dct_library_version()));
  report.set("cryptography", Json(std::string(OpenSSL_version(OPENSSL_VERSION_STRING))));
  report.set("gui_rendered", Json(false));
  report.set("network_contacted", Json(false));
  std::cout << write_json(Json(std::move(report)), JsonFormat::report()) << "\n";
  std::cout.flush();
  return std::cout ? 0 : 1;
}

}  // namespace
}  // namespace lumitra

int main(int argc, char** argv) {
  // The one configuration of this process, read from its environment at start.
  const lumitra::Config cfg = lumitra::load_config(lumitra::process_environment());
  if (argc == 2 && std::string_view(argv[1]) == "--diagnostics") {
    return lumitra::print_diagnostics(cfg);
  }
  if (argc != 1) {
    std::cerr << "Supported option: --diagnostics\n";
    return 1;
  }
  // A system or operation error is shown in the box, then raised again so that the process
  // ends abnormally; errors of other kinds end it the same way without the box.
  try {
    return lumitra::gui::run(argc, argv, cfg);
  } catch (const lumitra::SystemError& error) {
    lumitra::gui::show_startup_failure(error, argc, argv);
    throw;
  } catch (const lumitra::OperationError& error) {
    lumitra::gui::show_startup_failure(error, argc, argv);
    throw;
  }
}
