// Signing in to the account from the console, for the one moment it takes a
// relay to approve its own pairing: the cloud's session calls, and Google's
// OAuth 2.0 device authorization grant that yields the ID token one of them
// takes. Sessions are never stored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "cloud/client.hpp"
#include "core/context.hpp"
#include "core/duration.hpp"
#include "core/error.hpp"
#include "net/http_client.hpp"

namespace vistrel::account {

inline constexpr std::string_view kSessionPath = "/api/v1/session";
inline constexpr std::string_view kMagicPath = "/api/v1/session/magic";
inline constexpr std::string_view kMagicVerifyPath = "/api/v1/session/magic/verify";
inline constexpr std::string_view kGooglePath = "/api/v1/session/google";

struct Session {
  std::string token;  // the account session token
  std::string email;
};

// The cloud said no (a status of 400 or more). The only failure after which
// the e-mail sign-in lets the user try again.
struct Refused {
  int Status = 0;
  std::string Message;  // the answer's "error" text, else the status line

  // An error whose text is the message.
  core::Error AsError() const;
  // The refusal an error carries, if it is one.
  static std::optional<Refused> Of(const core::Error& e);
};

inline const core::Sentinel ErrNotALink{"that is neither a sign-in link nor the code from one"};

// The link token in what the user pasted: a URL's "token" parameter
// (trimmed; empty when there is none), or the pasted code without any white
// space.
std::string TokenFromPaste(std::string_view text);

class Client {
 public:
  explicit Client(cloud::Options opts) : cloud_(std::move(opts)) {}

  const std::string& BaseURL() const { return cloud_.BaseURL(); }

  // Mails a sign-in link.
  boost::asio::awaitable<core::Result<void>> AskForLink(core::ContextPtr ctx, std::string email) const;
  // Spends a pasted link or code.
  boost::asio::awaitable<core::Result<Session>> SpendLink(core::ContextPtr ctx, std::string pasted) const;
  boost::asio::awaitable<core::Result<Session>> GoogleSession(core::ContextPtr ctx, std::string idToken) const;
  // Ends a session.
  boost::asio::awaitable<core::Result<void>> EndSession(core::ContextPtr ctx, std::string token) const;

 private:
  // One call: a transport failure reads "reaching <base URL>: <cause>", a
  // status of 400 or more is a Refused; otherwise, when the caller reads an
  // answer, the body (null when empty). A call that reads none takes any
  // 2xx body as success.
  boost::asio::awaitable<core::Result<boost::json::value>> call(core::ContextPtr ctx, std::string method,
                                                                std::string path, std::string token,
                                                                std::optional<boost::json::value> body,
                                                                bool readAnswer) const;
  boost::asio::awaitable<core::Result<Session>> session(core::ContextPtr ctx, std::string path,
                                                        boost::json::value body) const;

  cloud::Client cloud_;
};

// Google's OAuth 2.0 device authorization grant.
inline constexpr std::string_view kGoogleDeviceURL = "https://oauth2.googleapis.com/device/code";
inline constexpr std::string_view kGoogleTokenURL = "https://oauth2.googleapis.com/token";
// Where people type the code.
inline constexpr std::string_view kGoogleDevicePage = "https://www.google.com/device";
// Google's answers are read up to this.
inline constexpr size_t kMaxGoogleAnswer = size_t(64) << 10;

inline const core::Sentinel ErrCodeExpired{"the code expired before anybody signed in with it"};
inline const core::Sentinel ErrGoogleDenied{"the sign-in was refused at Google"};

struct DeviceOptions {
  std::string clientID;
  std::string clientSecret;
  std::string deviceURL;      // kGoogleDeviceURL when empty
  std::string tokenURL;       // kGoogleTokenURL when empty
  core::Duration timeout{0};  // per request; 30 s when zero
  std::string caFile;         // as net::HTTPClientOptions
  // One second of the protocol's intervals, lifetimes and back-off; tests
  // shorten it.
  core::Duration second = std::chrono::seconds(1);
};

// The client of this build: the environment's VISTREL_GOOGLE_DEVICE_CLIENT_ID
// and VISTREL_GOOGLE_DEVICE_CLIENT_SECRET when not empty, else the build's.
std::string GoogleClientID();
std::string GoogleClientSecret();

struct DeviceCode {
  std::string deviceCode;
  std::string userCode;
  std::string verificationURL;
  int64_t expiresIn = 0;  // seconds
  int64_t interval = 0;   // seconds; 5 when 0 or less
};

namespace detail {

// Google's answers, apart from the exchange. A form answer is read whatever
// its status; a status of 400 or more fails unless its error is one the
// poll knows.
struct FormAnswer {
  int status = 0;
  boost::json::object fields;
};
core::Result<FormAnswer> formAnswer(int status, std::string_view body, bool truncated);
core::Result<DeviceCode> deviceCodeFrom(const FormAnswer& a);
// One answer of the token endpoint: the ID token, or none to poll again
// (slowDown when Google asks for a longer interval), or the error that ends
// the poll.
struct PollAnswer {
  std::string idToken;
  bool slowDown = false;
};
core::Result<PollAnswer> pollAnswerFrom(const FormAnswer& a);

}  // namespace detail

class DeviceClient {
 public:
  explicit DeviceClient(DeviceOptions opts);

  // Asks for a user code.
  boost::asio::awaitable<core::Result<DeviceCode>> Start(core::ContextPtr ctx) const;
  // Polls until somebody signs in with the code: the ID token.
  boost::asio::awaitable<core::Result<std::string>> Poll(core::ContextPtr ctx, DeviceCode code) const;

 private:
  boost::asio::awaitable<core::Result<detail::FormAnswer>> post(core::ContextPtr ctx, std::string url,
                                                                std::string form) const;

  DeviceOptions opts_;
  net::HTTPClient http_;
};

}  // namespace vistrel::account
