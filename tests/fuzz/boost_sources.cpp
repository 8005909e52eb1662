// Boost.JSON and Boost.URL compiled into the fuzz build, so that their parsers are
// instrumented too.
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
