/*
 * Fills the two sets of a scope; an empty target or id is skipped and a duplicate changes nothing.
 */
#include "scope/scope.hpp"

namespace vistrel::scope {

void Scope::Add(const std::string& hostTarget, const std::string& id) {
  if (!hostTarget.empty()) hosts_.insert(hostTarget);
  if (!id.empty()) ids_.insert(id);
}

void Scope::Merge(const Scope& other) {
  hosts_.insert(other.hosts_.begin(), other.hosts_.end());
  ids_.insert(other.ids_.begin(), other.ids_.end());
}

}  // namespace vistrel::scope
