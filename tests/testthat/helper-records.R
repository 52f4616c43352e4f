# Random records for the frame tests: maps whose fields keep to one kind most
# of the time (the kind of each field drawn per case into `profile`), with
# nested maps, arrays of scalars and of maps, integers at R's edges and, now
# and then, a text R cannot hold; and streams of them with a few values that
# are not maps.

random_cid <- function() c(as.raw(c(0x01, 0x71, 0x12, 0x20)), as.raw(sample.int(256, 32, TRUE) - 1L))

random_scalar <- function(kind) {
  switch(kind,
    null = NULL,
    bool = runif(1) < 0.5,
    int = sample(c(0L, 1L, -1L, 2147483647L, -2147483647L, 1000L), 1),
    bigint = cbor_int(sample(c(-2147483648, 2147483648, 2^53 - 1, -(2^53 - 1)), 1)),
    float = sample(c(0.5, -0, 1e300, Inf, -2.25), 1),
    hugeint = verbatim(sample(list(hex("1b ffffffffffffffff"), hex("3b ffffffffffffffff")), 1)[[1]]),
    nan = verbatim(hex("fb 7ff8000000000001")),
    text = random_text(),
    link = link(random_cid()),
    bytes = as.raw(sample.int(256, sample(0:3, 1), TRUE) - 1L))
}
scalar_kinds <- c("bool", "int", "bigint", "float", "hugeint", "nan", "text", "link")

random_field <- function(kind, depth) {
  switch(kind,
    array = {
      k <- sample(0:3, 1)
      one <- sample(c(scalar_kinds, "null"), 1)
      lapply(seq_len(k), function(i) random_scalar(if (runif(1) < 0.8) one else sample(c(scalar_kinds, "null"), 1)))
    },
    maps = lapply(seq_len(sample(0:2, 1)), function(i) random_record(depth - 1)),
    map = random_record(depth - 1),
    random_scalar(kind))
}

profile <- NULL  # each field's usual kind, drawn per case
field_kinds <- c(scalar_kinds, "null", "bytes", "array", "maps", "map")
top_keys <- c("a", "b", "cid", "text", "$type", "reply", "x.y", "x", "tags", "", "\u00e9t\u00e9", "n")
inner_keys <- c("x", "y", "uri", "", "a", "b")

# A record whose fields keep to one kind most of the time.
random_record <- function(depth = 2, keys = if (depth == 2) top_keys else inner_keys) {
  present <- keys[runif(length(keys)) < 0.6]
  fields <- lapply(present, function(key) {
    if (key == "$type") return(sample(c("app.post", "app.like", "app.other"), 1))
    preferred <- profile[[match(key, names(profile))]]
    kind <- if (runif(1) < 0.75) preferred else sample(field_kinds, 1)
    if (depth <= 0 && kind %in% c("map", "maps")) kind <- "int"
    if (runif(1) < 0.006) return(unholdable())
    random_field(kind, depth)
  })
  names(fields) <- present
  fields[sample.int(length(fields))]  # written in canonical order whatever the order here
}

random_stream <- function(n) {
  lapply(seq_len(n), function(i) {
    r <- runif(1)
    if (r < 0.1) return(cbor(random_scalar(sample(c(scalar_kinds, "bytes"), 1))))
    if (r < 0.15) return(cbor(random_field("array", 1)))
    cbor(random_record())
  })
}
