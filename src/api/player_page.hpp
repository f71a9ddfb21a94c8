// The page that plays one camera's recordings in a browser, and the scripts
// it loads; all of it is built into the binary.
#pragma once

#include <string>
#include <string_view>

#include "net/http.hpp"

namespace vistrel::api {

// "/player/{id}": a page a person opens from the status page, so it takes
// its token from the address (?token=) as the status page does.
bool IsPlayerPage(std::string_view path);
// The page's two scripts under "/player/assets/": public code that a script
// tag fetches without any token, so they are open to anyone.
bool IsPlayerAsset(std::string_view path);

// The page for one camera; the id, HTML-escaped, is its only variable part.
std::string RenderPlayerPage(std::string_view cameraId);

// The status page's link to a camera's player, relative to "/". It carries
// the token only when the status page was opened with one in its address.
std::string PlayerLink(std::string_view cameraId, std::string_view token);

// GET "/player/{id}" and the scripts.
void AddPlayerRoutes(net::Router& rt);

}  // namespace vistrel::api
