#pragma once

// The byte-stream library: results that carry a count or a StreamError instead of throwing,
// the run-time interfaces with their adapters, and the concrete streams.

#include "streams/interfaces.hpp"
#include "streams/primitives.hpp"
#include "streams/types/array.hpp"
#include "streams/types/buffered.hpp"
#include "streams/types/chunked.hpp"
#include "streams/types/data.hpp"
#include "streams/types/socket.hpp"
#include "streams/utils.hpp"

namespace streams {

using namespace streams::primitives;
using namespace streams::utils;
using namespace streams::interfaces;
using namespace streams::types::array;
using namespace streams::types::buffered;
using namespace streams::types::chunked;
using namespace streams::types::data;
using namespace streams::types::socket;

} // namespace streams
