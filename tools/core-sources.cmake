# The R-free core, listed by hand for the C++ tests and the fuzzers: the mapping
# to R objects (src/ipld/r, src/car/r) and everything under src/host and src/lib need R and
# stay out. Include with SRC set to the package's src folder.
set(CORE_SOURCES
  ${SRC}/cid/cid.cpp
  ${SRC}/cid/cid_text.cpp
  ${SRC}/cid/codec_name.cpp
  ${SRC}/cid/multibase.cpp
  ${SRC}/ipld/dag_cbor_error.cpp
  ${SRC}/ipld/dag_pb.cpp
  ${SRC}/car/car_reader.cpp
  ${SRC}/atproto/mst.cpp
  ${SRC}/hash/blake2b.cpp
  ${SRC}/hash/blake2s.cpp
  ${SRC}/hash/multihash.cpp
  ${SRC}/hash/sha1.cpp
  ${SRC}/hash/sha256.cpp
  ${SRC}/hash/sha256_sha_ni.cpp
  ${SRC}/hash/sha512.cpp
)
