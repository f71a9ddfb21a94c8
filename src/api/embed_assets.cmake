# Writes the player's files into a C++ source as byte arrays, so that the
# relay serves them without any file beside the binary.
#
#   cmake -DMODE=hls  -DOUT=f.cpp -DHLS_JS=... -DHLS_PACKAGE=... -DLOCK=... -P embed_assets.cmake
#   cmake -DMODE=page -DOUT=f.cpp -DHTML=... -DPLAYER_JS=... -DHLS_PACKAGE=... -P embed_assets.cmake
#
# Asset names carry hls.js's version and a hash of our script, so browsers
# may keep them for good.
cmake_minimum_required(VERSION 3.25)

file(READ "${HLS_PACKAGE}" package)
string(JSON hls_version GET "${package}" version)
set(hls_name "hls-${hls_version}.min.js")

# Appends `const std::string_view <symbol>` holding the file's bytes.
function(embed_file symbol path)
  file(READ "${path}" hex HEX)
  string(REPEAT "[0-9a-f]" 64 line)
  string(REGEX REPLACE "(${line})" "\\1\n" hex "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
  file(SIZE "${path}" size)
  string(APPEND body "namespace {\nconst unsigned char k${symbol}[${size}] = {\n${hex}};\n}  // namespace\n"
         "const std::string_view ${symbol}{reinterpret_cast<const char*>(k${symbol}), sizeof k${symbol}};\n\n")
  set(body "${body}" PARENT_SCOPE)
endfunction()

set(body "")
if(MODE STREQUAL "hls")
  file(READ "${LOCK}" lock)
  string(JSON locked ERROR_VARIABLE no_lock GET "${lock}" packages node_modules/hls.js version)
  if(no_lock OR NOT locked STREQUAL hls_version)
    message(FATAL_ERROR "node_modules/ holds hls.js ${hls_version} but package-lock.json pins '${locked}': "
                        "run scripts/install-deps.sh to install the pinned version")
  endif()
  embed_file(HlsJS "${HLS_JS}")
  string(APPEND body "const std::string_view HlsJSName = \"${hls_name}\";\n")
elseif(MODE STREQUAL "page")
  file(SHA256 "${PLAYER_JS}" js_hash)
  string(SUBSTRING "${js_hash}" 0 16 js_hash)
  set(player_name "player-${js_hash}.js")
  file(READ "${HTML}" html)
  string(REPLACE "{{HLS_JS}}" "assets/${hls_name}" html "${html}")
  string(REPLACE "{{PLAYER_JS}}" "assets/${player_name}" html "${html}")
  file(WRITE "${OUT}.html" "${html}")
  embed_file(PlayerHTML "${OUT}.html")
  file(REMOVE "${OUT}.html")
  embed_file(PlayerJS "${PLAYER_JS}")
  string(APPEND body "const std::string_view PlayerJSName = \"${player_name}\";\n")
else()
  message(FATAL_ERROR "embed_assets.cmake: MODE must be hls or page")
endif()

file(WRITE "${OUT}.new"
     "// Made by src/api/embed_assets.cmake at build time; not to be edited.\n"
     "#include \"api/player_assets.hpp\"\n\nnamespace vistrel::api::assets {\n\n${body}}  // namespace vistrel::api::assets\n")
file(RENAME "${OUT}.new" "${OUT}")
