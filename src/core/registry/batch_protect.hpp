#pragma once
// Protecting many files in one go: the signing key is opened and the account refreshed once,
// the image work of the next file overlaps the current one, and the registrations are sent in
// the order the files were given. A file that fails is reported and the batch goes on.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/foundation/crypto.hpp"
#include "core/foundation/json.hpp"

namespace lumitra {

class Registration;
class Registry;

struct BatchFileResult {
  enum class State { NotStarted, Protected, Failed };
  std::filesystem::path source;
  State state = State::NotStarted;
  std::string twin_id;  // when protected
  std::filesystem::path twin_path;
  std::filesystem::path manifest_path;
  std::string error;  // when failed: the error's message
};

// Called on the batch's own thread, never at once: `started` when a file's work begins,
// `finished` when it is protected or has failed.
struct BatchEvents {
  std::function<void(std::size_t index)> started;
  std::function<void(std::size_t index, const BatchFileResult& result)> finished;
};

// How many files' image work runs at once: two on a machine of two or more cores, else one.
unsigned batch_overlap();

// The sources a batch protects from what the user chose: each file as given, and for each
// folder the regular files directly inside it whose extension is one of the image or video
// extensions the file dialogs offer, in name order. Hidden files and links inside a folder are
// left out; a path given by the user is kept as it is (it fails in the batch if unusable).
std::vector<std::filesystem::path> batch_sources(const std::vector<std::filesystem::path>& chosen);

// Protects `sources` in order with an opened key and a signed-in client whose account was
// refreshed. Once `stop` is requested no further file is started; the files already begun are
// finished, so nothing is left half-made. Returns one result per source, in order (NotStarted
// for those never begun). A file's failure never ends the batch; a failure of the registry or
// client leaves what protect's failures leave (a pending Twin at worst).
std::vector<BatchFileResult> protect_batch(Registry& registry, Registration& client,
                                           const Ed25519KeyPair& keys,
                                           const std::vector<std::filesystem::path>& sources,
                                           const BatchEvents& events, std::stop_token stop = {},
                                           std::optional<JsonObject> policy = std::nullopt,
                                           unsigned overlap = batch_overlap());

// The whole batch from a password: refreshes the account once, derives the signing key once,
// then protect_batch. The errors of the account refresh and the key (a wrong password among
// them) end it before any file is touched; the empty password fails with InvalidInput
// "Signing-key password required".
std::vector<BatchFileResult> protect_batch_with_password(
    Registry& registry, Registration& client, const std::string& password,
    const std::vector<std::filesystem::path>& sources, const BatchEvents& events,
    std::stop_token stop = {});

// A message for the user of an error caught from the core (an authentication failure of the
// key file has no text of its own).
std::string batch_error_message(std::exception_ptr error);

}  // namespace lumitra
