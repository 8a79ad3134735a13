// Asio and Beast are compiled once, here; every other file sees only their
// declarations (BOOST_ASIO_SEPARATE_COMPILATION, BOOST_BEAST_SEPARATE_COMPILATION).
// Beast's parser trips g++ 12's maybe-uninitialized analysis under the
// sanitizers; the warning is about library code we do not change.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
#pragma GCC diagnostic pop
