library(testthat)
library(libquarn)

test_check("libquarn")
