// The player page's files, built into the binary from web/ and from the
// pinned hls.js of node_modules/ (see embed_assets.cmake).
#pragma once

#include <string_view>

namespace vistrel::api::assets {

// The page, with "{{CAMERA}}" where the camera id goes.
extern const std::string_view PlayerHTML;
extern const std::string_view PlayerJS;
// "player-<hash of the script>.js"
extern const std::string_view PlayerJSName;
extern const std::string_view HlsJS;
// "hls-<version>.min.js"
extern const std::string_view HlsJSName;

}  // namespace vistrel::api::assets
