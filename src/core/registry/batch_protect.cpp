/*
 * Expands the chosen files and folders into one list, then protects that list as a small pipeline.
 * Preparation of each Twin runs as a background task and yields a future; the calling thread takes
 * the futures in source order, registers each prepared Twin and fills in its result. The queue of
 * futures is the only link between the two stages, so events and results are touched by the
 * calling thread alone. Failures become text in the result of their file, while a stop request
 * only keeps new files from entering the queue.
 */
#include "core/registry/batch_protect.hpp"

#include <algorithm>
#include <deque>
#include <future>
#include <thread>
#include <utility>

#include "core/evidence/video.hpp"
#include "core/foundation/task_runner.hpp"
#include "core/foundation/errors.hpp"
#include "core/foundation/text.hpp"
#include "core/foundation/usage_policy.hpp"
#include "core/registry/registration.hpp"
#include "core/registry/registry.hpp"

namespace lumitra {
namespace fs = std::filesystem;

namespace {

// The image extensions the file dialogs offer; videos are those of VIDEO_EXTENSIONS.
constexpr std::string_view kImageExtensions[] = {".jpg", ".jpeg", ".png", ".webp", ".bmp"};

bool is_media_name(const fs::path& path) {
  if (is_video_path(path)) return true;
  const std::string extension = ascii_lower(path.extension().string());
  return std::find(std::begin(kImageExtensions), std::end(kImageExtensions), extension) !=
         std::end(kImageExtensions);
}

}  // namespace

unsigned batch_overlap() { return machine_threads() >= 2 ? 2 : 1; }

std::vector<fs::path> batch_sources(const std::vector<fs::path>& chosen) {
  std::vector<fs::path> sources;
  for (const fs::path& path : chosen) {
    std::error_code ec;
    // A path that is missing or cannot be examined also counts as no folder here, so it stays in
    // the list and fails later as a file of its own.
    if (!fs::is_directory(path, ec)) {
      sources.push_back(path);
      continue;
    }
    std::vector<fs::path> inside;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path& entry = it->path();
      if (entry.filename().string().starts_with(".")) continue;
      // Has its own error code, because the loop condition reads ec: an entry that cannot be
      // examined is skipped and the listing goes on.
      std::error_code status_ec;
      if (!fs::is_regular_file(fs::symlink_status(entry, status_ec))) continue;
      if (is_media_name(entry)) inside.push_back(entry);
    }
    // Both opening the folder and stepping through it report here. One unreadable folder ends the
    // whole call, so no partial list is returned.
    if (ec) throw SystemError::from_errno(ec.value(), "list", path);
    // Sorted per folder, keeping the user's own order between choices: b.png followed by a folder
    // holding z.jpg and a.jpg gives b.png, a.jpg, z.jpg. Duplicates are kept.
    std::sort(inside.begin(), inside.end());
    sources.insert(sources.end(), inside.begin(), inside.end());
  }
  return sources;
}

std::string batch_error_message(std::exception_ptr error) {
  try {
    std::rethrow_exception(std::move(error));
  } catch (const AuthenticationFailure&) {
    // Handlers are tried in order, so this one must stay ahead of the general one, which would
    // show the exception's own text.
    return "The signing-key password is incorrect, or the signing-key file is damaged.";
  } catch (const std::exception& e) {
    std::string text = e.what();
    return text.empty() ? "An unexpected error occurred." : text;
  } catch (...) {
    return "An unexpected error occurred.";
  }
}

std::vector<BatchFileResult> protect_batch(Registry& registry, Registration& client,
                                           const Ed25519KeyPair& keys,
                                           const std::vector<fs::path>& sources,
                                           const BatchEvents& events, std::stop_token stop,
                                           std::optional<JsonObject> policy, unsigned overlap) {
  const JsonObject usage_policy = policy ? std::move(*policy) : default_usage_policy();
  // Sized once and never resized, so the reference held during registration stays valid. Files
  // never begun keep their source and the NotStarted state.
  std::vector<BatchFileResult> results(sources.size());
  for (std::size_t i = 0; i < sources.size(); ++i) results[i].source = sources[i];

  // Each file's Twin file and manifest are made on a borrowed thread (or on this one when none
  // is free), at most `overlap` at once; this thread registers them one by one in the order
  // given, and otherwise only waits, so it lends its own core to the image work.
  const WaitingCaller waiting;
  std::deque<std::pair<std::size_t, std::future<Registry::PreparedTwin>>> in_flight;
  std::size_t next = 0;
  auto start_more = [&] {
    // An overlap of 0 counts as 1; otherwise nothing would start and every file would stay
    // NotStarted.
    while (in_flight.size() < std::max(overlap, 1u) && next < sources.size() &&
           !stop.stop_requested()) {
      const std::size_t index = next++;
      if (events.started) events.started(index);
      // The task copies its source path but refers to the registry, keys and policy, which must
      // outlive it.
      in_flight.emplace_back(index, in_background([&registry, &keys, &usage_policy,
                                                   source = sources[index]] {
        if (std::error_code ec; !fs::is_regular_file(source, ec)) {
          throw MissingFile(valid_utf8(source.string()));
        }
        return registry._prepare_twin(source, keys, usage_policy);
      }));
    }
  };

  start_more();
  while (!in_flight.empty()) {
    auto [index, preparing] = std::move(in_flight.front());
    in_flight.pop_front();
    BatchFileResult& result = results[index];
    try {
      Registry::PreparedTwin prepared = preparing.get();
      // With an overlap of 2, files 0 and 1 start first; once 0 is prepared, file 2 starts, and 1
      // and 2 may be worked on while 0 is registered.
      start_more();  // the next file's image work runs while this one is registered
      ProtectResult twin = registry._register_prepared(std::move(prepared), client);
      result.state = BatchFileResult::State::Protected;
      result.twin_id = std::move(twin.twin_id);
      result.twin_path = std::move(twin.twin_path);
      result.manifest_path = std::move(twin.manifest_path);
    } catch (...) {
      result.state = BatchFileResult::State::Failed;
      result.error = batch_error_message(std::current_exception());
      // Needed when preparation itself failed, since the call above was then skipped; after a
      // failed registration the queue is normally full already and this adds nothing.
      start_more();
    }
    if (events.finished) events.finished(index, result);
  }
  return results;
}

std::vector<BatchFileResult> protect_batch_with_password(Registry& registry, Registration& client,
                                                         const std::string& password,
                                                         const std::vector<fs::path>& sources,
                                                         const BatchEvents& events,
                                                         std::stop_token stop) {
  if (password.empty()) throw InvalidInput("Signing-key password required");
  // Receipts are bound to the account id this refresh stores in the client.
  client.account();
  const Ed25519KeyPair keys = registry._keys(password);
  return protect_batch(registry, client, keys, sources, events, std::move(stop));
}

}  // namespace lumitra
