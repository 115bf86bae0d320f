// Boost.URL is compiled from its sources here, once for the whole build.
#include <boost/url/src.hpp>
