// Rebuilding a camera's full imaging settings with another IR-cut filter
// value, for cameras that refuse a partial settings document.
#include <string>
#include <unordered_map>
#include <vector>

#include "core/text.hpp"
#include "core/xml.hpp"
#include "onvif/soap.hpp"

namespace vistrel::onvif {

using core::xml::LocalName;
using core::xml::PrefixOf;

namespace {

const core::Sentinel ErrNoSettings{"onvif: the imaging settings cannot be rebuilt"};

// Namespace prefixes in scope while walking the tree without recursion:
// each prefix has a stack of the URIs bound to it.
class Scopes {
 public:
  // Binds the declarations of n; returns how many were pushed.
  std::vector<std::string> Enter(pugi::xml_node n) {
    std::vector<std::string> pushed;
    for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
      std::string_view name = a.name();
      if (name == "xmlns") {
        bound_[""].push_back(a.value());
        pushed.emplace_back("");
      } else if (name.starts_with("xmlns:")) {
        std::string p(name.substr(6));
        bound_[p].push_back(a.value());
        pushed.push_back(std::move(p));
      }
    }
    return pushed;
  }
  void Leave(const std::vector<std::string>& pushed) {
    for (const auto& p : pushed) bound_[p].pop_back();
  }
  // An unbound prefix stands for itself.
  std::string Resolve(std::string_view prefix) const {
    auto it = bound_.find(std::string(prefix));
    if (it != bound_.end() && !it->second.empty()) return it->second.back();
    return std::string(prefix);
  }

 private:
  std::unordered_map<std::string, std::vector<std::string>> bound_;
};

std::string irCutElement(std::string_view value) {
  std::string s = "<IrCutFilter xmlns=\"";
  s.append(Escape(ns::kSchema)).append("\">").append(Escape(value)).append("</IrCutFilter>");
  return s;
}

void writeStart(std::string& out, pugi::xml_node n, const Scopes& scopes) {
  std::string_view q = n.name();
  out.append("<").append(LocalName(q));
  std::string space = scopes.Resolve(PrefixOf(q));
  if (!space.empty()) out.append(" xmlns=\"").append(Escape(space)).append("\"");
  for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
    std::string_view name = a.name();
    if (name == "xmlns" || name.find(':') != std::string_view::npos) continue;
    out.append(" ").append(name).append("=\"").append(Escape(a.value())).append("\"");
  }
  out.append(">");
}

}  // namespace

core::Result<std::string> WithIrCut(std::string_view response, std::string_view value) {
  auto doc = ParseXML(response);
  if (!doc) return core::Fail(ErrNoSettings);

  // The first ImagingSettings in document order, found without recursion.
  pugi::xml_node settings;
  for (pugi::xml_node n = doc->document_element(); n;) {
    if (n.type() == pugi::node_element && LocalName(n.name()) == "ImagingSettings") {
      settings = n;
      break;
    }
    if (n.first_child()) {
      n = n.first_child();
      continue;
    }
    while (n && !n.next_sibling()) n = n.parent();
    if (n) n = n.next_sibling();
  }
  if (!settings) return core::Fail(ErrNoSettings);

  Scopes scopes;
  std::vector<pugi::xml_node> chain;
  for (pugi::xml_node a = settings; a && a.type() == pugi::node_element; a = a.parent()) chain.push_back(a);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) scopes.Enter(*it);

  std::string out;
  bool sawFilter = false;
  struct Frame {
    pugi::xml_node node;
    std::vector<std::string> pushed;
  };
  std::vector<Frame> stack;
  pugi::xml_node n = settings.first_child();
  for (;;) {
    if (!n) {
      // The end of the current parent's children.
      if (stack.empty()) break;
      Frame f = std::move(stack.back());
      stack.pop_back();
      out.append("</").append(LocalName(f.node.name())).append(">");
      scopes.Leave(f.pushed);
      n = f.node.next_sibling();
      continue;
    }
    switch (n.type()) {
      case pugi::node_element:
        if (stack.empty() && LocalName(n.name()) == "IrCutFilter") {
          // A second filter would contradict the first: it goes.
          if (!sawFilter) out += irCutElement(value);
          sawFilter = true;
          n = n.next_sibling();
          continue;
        }
        {
          auto pushed = scopes.Enter(n);
          writeStart(out, n, scopes);
          stack.push_back({n, std::move(pushed)});
          n = n.first_child();
        }
        continue;
      case pugi::node_pcdata:
      case pugi::node_cdata: {
        std::string t(core::Trim(n.value()));
        if (!t.empty()) out += Escape(t);
        break;
      }
      default: break;  // comments and processing instructions are dropped
    }
    n = n.next_sibling();
  }
  if (!sawFilter) out += irCutElement(value);
  return out;
}

}  // namespace vistrel::onvif
