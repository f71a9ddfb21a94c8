// One recording session: a camera's RTSP stream, from DESCRIBE to its end,
// written by a Sink. The recording manager runs one at a time per camera
// and retries; a session only runs to its end and says why it ended.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/context.hpp"
#include "core/duration.hpp"
#include "core/error.hpp"
#include "media/rtsp/conn.hpp"
#include "record/segment_writer.hpp"

namespace vistrel::record {

struct SessionOptions {
  WriterOptions writer;
  // Limit for each RTSP answer and for silence while playing.
  core::Duration readTimeout = std::chrono::seconds(10);
  media::rtsp::DialFunc dial;  // DialTCP when empty
};

// Records the stream at url until the camera, the context or the sink ends
// the session. Never succeeds: the error says why it ended ("no stream to
// record" wrapped, an RTSP error with its status, a disk error, "no
// keyframe for too long", "stopped at a file boundary", a MaskUnavailable
// error, the context's error, or "the camera closed the stream"). Runs on
// the caller's executor; the file being written is closed before it
// returns.
boost::asio::awaitable<core::Error> RunSession(core::ContextPtr ctx, std::string url,
                                               std::shared_ptr<SessionOwner> owner, SessionOptions opts);

}  // namespace vistrel::record
