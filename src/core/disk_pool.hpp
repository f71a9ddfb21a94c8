// The threads that wait on the disk: file reads for playback, recording's
// writes and fsyncs. Network waits never run here, and disk work never runs
// on the I/O threads.
#pragma once

#include <boost/asio/thread_pool.hpp>

namespace vistrel::core {

boost::asio::thread_pool& DiskPool();

}  // namespace vistrel::core
