// The page host's transport of the script bridge, as the texts it serves:
// the transport the bridge script is made with, and the worker that fetches
// the parts of a long answer for it.
#pragma once

#include <string_view>

namespace ledora::pagehost {

// The transport for shell::bridge_script(): a call is POST /invoke, whose
// answer is the reply envelope; the messages of each channel in it come as
// the event stream GET /channel/<id>, all read before the reply settles the
// call. Its replies may come shaped (shaped_json.h): it hands the bridge
// their reader, which rebuilds each into what its plain text parses to.
std::string_view transport();

// The script of GET /bridge-worker.js, which the transport starts.
std::string_view part_worker();

}  // namespace ledora::pagehost
