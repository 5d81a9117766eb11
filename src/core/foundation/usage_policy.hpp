#pragma once
// The usage policy a Twin carries in its manifest and its watermark payload.

#include "core/foundation/json.hpp"

namespace lumitra {

// Every listed use denied: AI_USE, FACE_SWAP, IDENTITY_EDIT and TRAINING, each "DENY".
inline JsonObject default_usage_policy() {
  return JsonObject{
      {"AI_USE", "DENY"}, {"FACE_SWAP", "DENY"}, {"IDENTITY_EDIT", "DENY"}, {"TRAINING", "DENY"}};
}

}  // namespace lumitra
