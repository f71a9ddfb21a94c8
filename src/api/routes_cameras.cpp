// Listing, adding and removing cameras.
#include <boost/json/parse.hpp>

#include "api/server.hpp"
#include "core/json_out.hpp"
#include "core/netaddr.hpp"
#include "core/text.hpp"
#include "relay/manager.hpp"

namespace vistrel::api {

namespace bj = boost::json;
using net::Request;
using net::ResponseWriter;

namespace {

constexpr size_t kCreateBodyLimit = 64 << 10;

struct CreateCameraRequest {
  std::string name, host;
  int64_t port = 0;
};

// Decodes the body, refusing unknown keys; the error is the decoder's text.
core::Result<CreateCameraRequest> decodeCreate(const std::string& body) {
  boost::system::error_code ec;
  bj::value v = bj::parse(body, ec);
  if (ec) return core::Fail(ec.message());
  if (!v.is_object()) return core::Fail("expected a JSON object");
  CreateCameraRequest req;
  for (const auto& kv : v.get_object()) {
    std::string key(kv.key());
    const bj::value& val = kv.value();
    if (key == "name" || key == "host") {
      if (val.is_null()) continue;
      if (!val.is_string()) return core::Fail(key + ": expected a string");
      (key == "name" ? req.name : req.host) = std::string(val.get_string());
    } else if (key == "port") {
      if (val.is_null()) continue;
      if (val.is_int64()) {
        req.port = val.get_int64();
      } else if (val.is_uint64()) {
        return core::Fail("port: number out of range");
      } else {
        return core::Fail("port: expected an integer");
      }
    } else {
      return core::Fail("json: unknown field " + core::Quote(key));
    }
  }
  return req;
}

}  // namespace

std::string Server::publicHostFor(const Request& r) const {
  if (!publicHost_.empty()) return publicHost_;
  if (auto hp = core::SplitHostPortNumber(r.host)) return hp->first;
  // A Host with a port that does not parse still names its host.
  std::string_view h = r.host;
  if (!h.empty() && h.front() == '[') {
    auto close = h.find(']');
    if (close != std::string_view::npos) return std::string(h.substr(1, close - 1));
  }
  return std::string(h);
}

std::vector<relay::Camera> Server::camerasFor(const Request& r) const {
  const scope::Scope* s = ScopeOf(r);
  PrivacyFunc isPrivate;
  {
    std::shared_lock lk(reachMu_);
    isPrivate = isPrivate_;
  }
  std::vector<relay::Camera> out;
  for (auto& c : reg_->List()) {
    if (!scope::AllowsHost(s, core::JoinHostPort(c.Host, c.Port))) continue;
    if (isPrivate) c.Privacy = isPrivate(c.Host, c.Port);
    out.push_back(std::move(c));
  }
  return out;
}

namespace {

// The parts of each camera's answer that do not depend on the request, kept
// per thread for the registry snapshot they were made from. The registry
// makes a new snapshot after every change, so kept parts are never stale.
// They are made when a snapshot is answered a second time: a registry
// without lasting snapshots gives a new one for every call.
struct ListParts {
  std::shared_ptr<const std::vector<relay::Camera>> snapshot;
  bool made = false;
  std::vector<std::string> head, tail;
};

constexpr int kCameraDepth = 2;  // {"cameras": [ {...} ]}

// The list's answer; not a coroutine, as it keeps thread-local parts.
std::string listBody(const std::shared_ptr<const std::vector<relay::Camera>>& cams, const scope::Scope* s,
                     const PrivacyFunc& isPrivate, std::string_view host) {
  thread_local ListParts parts;
  if (parts.snapshot != cams) {
    parts = ListParts{cams, false, {}, {}};
  } else if (!parts.made) {
    for (const auto& c : *cams) {
      c.AppendJSONHead(parts.head.emplace_back(), kCameraDepth);
      c.AppendJSONTail(parts.tail.emplace_back(), kCameraDepth);
    }
    parts.made = true;
  }
  auto literal = [](std::string_view h) {
    std::string q;
    core::json::AppendString(q, h);
    return q.substr(1, q.size() - 2);
  };
  std::string hostLiteral = host.empty() ? std::string() : literal(host);
  std::string body;
  size_t per = parts.made && !parts.head.empty() ? parts.head[0].size() + parts.tail[0].size() + 128 : 512;
  body.reserve(64 + cams->size() * per);
  body += "{\n  \"cameras\": [";
  bool any = false;
  for (size_t i = 0; i < cams->size(); ++i) {
    const relay::Camera& c = (*cams)[i];
    if (s != nullptr && !s->Host(core::JoinHostPort(c.Host, c.Port))) continue;
    if (any) body.push_back(',');
    any = true;
    body += "\n    ";
    bool privacy = isPrivate ? isPrivate(c.Host, c.Port) : c.Privacy;
    if (parts.made) {
      body += parts.head[i];
    } else {
      c.AppendJSONHead(body, kCameraDepth);
    }
    c.AppendJSONPublished(body, kCameraDepth, host.empty() ? literal(c.PublicHost) : hostLiteral, privacy);
    if (parts.made) {
      body += parts.tail[i];
    } else {
      c.AppendJSONTail(body, kCameraDepth);
    }
  }
  body += any ? "\n  ]\n}\n" : "]\n}\n";
  return body;
}

}  // namespace

// Written straight into the answer: this is the route the app polls.
asio::awaitable<void> Server::handleListCameras(Request& r, ResponseWriter& w) {
  PrivacyFunc isPrivate;
  {
    std::shared_lock lk(reachMu_);
    isPrivate = isPrivate_;
  }
  std::string body = listBody(reg_->Snapshot(), ScopeOf(r), isPrivate, publicHostFor(r));
  co_await w.Reply(200, "application/json; charset=utf-8", body);
}

asio::awaitable<void> Server::handleTunnelCameras(Request& r, ResponseWriter& w) {
  bj::array list;
  for (auto c : camerasFor(r)) {
    // The relay ports are out of reach on the far side of the tunnel.
    c.PublicHost.clear();
    c.RTSPURL.clear();
    list.push_back(c.ToJSON());
  }
  bj::object o;
  o["cameras"] = std::move(list);
  co_await writeJSON(w, 200, o);
}

asio::awaitable<void> Server::handleCreateCamera(Request& r, ResponseWriter& w) {
  auto body = co_await r.ReadBody(kCreateBodyLimit);
  core::Result<CreateCameraRequest> req = body ? decodeCreate(*body) : core::Fail(body.error());
  if (!req) {
    co_await writeError(w, 400, "invalid JSON body: " + req.error().Text());
    co_return;
  }
  std::string host(core::Trim(req->host));
  int64_t port = req->port == 0 ? 554 : req->port;
  if (port < 1 || port > 65535) {
    co_await writeError(w, 400, "invalid port " + std::to_string(port));
    co_return;
  }
  auto cam = reg_->RegisterManual(req->name, host, int(port));
  if (!cam) {
    co_await writeError(w, 400, cam.error().Text());
    co_return;
  }
  co_await writeJSON(w, 201, cam->WithPublicHost(publicHostFor(r)).ToJSON());
}

asio::awaitable<void> Server::handleDeleteCamera(Request& r, ResponseWriter& w) {
  auto res = reg_->Remove(std::string(r.PathValue("id")));
  if (res) {
    w.WriteHeader(204);
    co_return;
  }
  if (res.error().Is(relay::ErrCameraNotFound)) {
    co_await writeError(w, 404, "camera not found");
  } else {
    co_await writeError(w, 500, res.error().Text());
  }
}

}  // namespace vistrel::api
