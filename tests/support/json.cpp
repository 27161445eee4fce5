// Boost.JSON, compiled once for the test programs that read and write JSON.
#include <boost/json/src.hpp>
