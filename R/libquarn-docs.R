# Documentation only: return values and examples for the functions whose
# wrappers are generated into libquarn-wrappers.R.

#' libquarn: decode IPLD data into R values
#'
#' Reads the content-addressed data formats of the IPLD family into ordinary R
#' values: DAG-CBOR values ([decode_dag_cbor()], [decode_dag_cbor_multi()]),
#' CAR version 1 archives ([decode_car()]) and CID texts ([decode_cid()]).
#'
#' @section Values:
#' Integers in R's integer range become integer vectors, other integers and
#' floats become doubles; text becomes a UTF-8 character string, bytes a raw
#' vector, a link the text form of its CID, null `NULL`, a list an unnamed list
#' and a map a named list with its keys in byte order.
#'
#' @section Failures:
#' Input that cannot be decoded raises the R error
#' "User function panicked: " followed by the function's name; the reason is
#' written to the standard error stream just before it.
#' @keywords internal
"_PACKAGE"

#' @name decode_dag_cbor
#' @rdname decode_dag_cbor
#' @return The R value of the first DAG-CBOR value in `data`; bytes after it
#'   are ignored.
#' @examples
#' # {"a": 1, "b": [true, null]}
#' decode_dag_cbor(as.raw(c(0xa2, 0x61, 0x61, 0x01, 0x61, 0x62, 0x82, 0xf5, 0xf6)))
NULL

#' @name decode_dag_cbor_multi
#' @rdname decode_dag_cbor_multi
#' @return A list of the values read one after another, up to the end of `data`
#'   or the first value that does not decode. Its attribute `bytes_consumed`
#'   is the number of bytes those values occupy.
#' @examples
#' # 1, 2 and "abc", then a value cut short
#' x <- decode_dag_cbor_multi(as.raw(c(0x01, 0x02, 0x63, 0x61, 0x62, 0x63, 0x63, 0x61)))
#' x
#' attr(x, "bytes_consumed")
NULL

#' @name decode_cid
#' @rdname decode_cid
#' @return A list with `version`, `codec` and `hash`, itself a list of the
#'   multihash `code`, digest `size` and the `digest` as a raw vector.
#' @examples
#' decode_cid("bafyreigdmqpykrgxyaxtlafqpqhzrb7qy2rh75nldvfd4tucqmqqme5yje")
#' decode_cid("/ipfs/QmQdXWyUFLBPxZWfzCd6uGAbRDcn5gpfmGXZKhq2HfKsfm")$hash$code
NULL

#' @name decode_car
#' @rdname decode_car
#' @return A list with `header` (the archive's `version` and its `roots` as CID
#'   texts) and `blocks`, a list of the decoded blocks named by their CID texts.
#'   Blocks that are not DAG-CBOR are left out; a damaged archive gives the
#'   blocks in front of the damage. The order of the blocks carries no meaning.
#' @examples
#' car <- decode_car(readBin(system.file("extdata", "sample.car", package = "libquarn"),
#'                           "raw", 1e6))
#' car$header$roots
#' index <- car$blocks[[car$header$roots[[1]]]]
#' # follow a link to another block
#' car$blocks[[index$posts[[1]]]]$text
NULL
