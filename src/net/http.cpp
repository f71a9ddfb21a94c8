#include "net/http.hpp"

#include "net/file_serve.hpp"
#include "net/http_server.hpp"
#include "net/stream.hpp"
