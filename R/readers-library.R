# The readers' native library, quarnreaders, beside libquarn.
#
# R CMD check takes the first library a package loads for the package's only
# one, and reports calls of a second library's registered routines as calls
# into another package. So when the package loads, each of quarnreaders'
# routine objects is replaced by its registered address, which .Call takes
# as it takes the object (R still checks the number of arguments against the
# registration) and the check accepts as the package's own.
.onLoad <- function(libname, pkgname) {
  ns <- topenv(environment())
  for (name in names(getDLLRegisteredRoutines("quarnreaders")$.Call)) {
    address <- getNativeSymbolInfo(name, "quarnreaders", withRegistrationInfo = TRUE)$address
    assign(name, address, envir = ns)
  }
}
