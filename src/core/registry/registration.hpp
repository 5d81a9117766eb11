#pragma once
// What the registry and the verifier need from the registration service, and nothing more.
// The cloud client implements it; core never sees HTTP, and tests may stand in for it.

#include <vector>

#include "core/foundation/json.hpp"

namespace lumitra {

class Registration {
 public:
  virtual ~Registration() = default;

  // Refreshes the signed-in account; receipts checked afterwards are bound to it.
  virtual Json account() = 0;
  // Registers a signed manifest and returns its receipt, already checked.
  virtual Json register_manifest(const Json& manifest) = 0;
  // True when `receipt` is signed by the service and binds `manifest`, its Twin ID and the
  // account; otherwise CloudError with the reason. Sends nothing.
  virtual bool verify_receipt(const Json& manifest, const Json& receipt) const = 0;
  // Every registration item of the account, each receipt checked, in the order received.
  virtual std::vector<Json> recover() = 0;

 protected:
  Registration() = default;
  Registration(const Registration&) = default;
  Registration& operator=(const Registration&) = default;
};

}  // namespace lumitra
