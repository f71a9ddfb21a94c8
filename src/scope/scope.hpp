// What a site token may reach: camera targets ("host:port") and camera ids.
// Everywhere a scope is optional, a missing scope means full access.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace vistrel::scope {

class Scope {
 public:
  // Adds whichever of the two is non-empty.
  void Add(const std::string& hostTarget, const std::string& id);
  bool Host(const std::string& target) const { return hosts_.contains(target); }
  bool ID(const std::string& id) const { return ids_.contains(id); }
  // Sorted targets.
  std::vector<std::string> Hosts() const { return {hosts_.begin(), hosts_.end()}; }
  std::vector<std::string> IDs() const { return {ids_.begin(), ids_.end()}; }
  // Adds every target and id of other.
  void Merge(const Scope& other);
  bool operator==(const Scope&) const = default;

 private:
  std::set<std::string> hosts_;
  std::set<std::string> ids_;
};

// The questions asked of an optional scope: a null scope allows all.
inline bool AllowsHost(const Scope* s, const std::string& target) {
  return s == nullptr || s->Host(target);
}
inline bool AllowsID(const Scope* s, const std::string& id) {
  return s == nullptr || s->ID(id);
}
inline std::vector<std::string> HostsOf(const Scope* s) {
  return s ? s->Hosts() : std::vector<std::string>{};
}

}  // namespace vistrel::scope
