// The bodies of the package's four decoding functions, run in the routine frame.
#pragma once

#include "host/frame.hpp"

namespace quarn {

BodyResult decode_dag_cbor(ByteView data);
BodyResult decode_dag_cbor_multi(ByteView data);
BodyResult decode_cid(TextView cid_str);
BodyResult decode_car(ByteView data);

}  // namespace quarn
