// The bodies of the quarnreaders module's routines, run in the routine frame.
// The module serves the package's own R readers: its R functions are internal.
#pragma once

#include "host/frame.hpp"

namespace quarn {

BodyResult cid_table(RoutineArgs& args);
BodyResult car_index_header(RoutineArgs& args);
BodyResult car_index_piece(RoutineArgs& args);
BodyResult code_names(RoutineArgs& args);
BodyResult repo_table(RoutineArgs& args);
BodyResult firehose_table(RoutineArgs& args);
BodyResult firehose_ends(RoutineArgs& args);
BodyResult frame_of_values(RoutineArgs& args);
BodyResult car_header(RoutineArgs& args);
BodyResult car_page(RoutineArgs& args);
BodyResult cbor_page(RoutineArgs& args);
BodyResult frame_of_blocks(RoutineArgs& args);
BodyResult decompressor_new(RoutineArgs& args);
BodyResult decompressor_take(RoutineArgs& args);
BodyResult decompressor_release(RoutineArgs& args);

}  // namespace quarn
