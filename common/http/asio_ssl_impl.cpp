// Asio's TLS streams are compiled once, here, beside the client that uses
// them (BOOST_ASIO_SEPARATE_COMPILATION; the rest of Asio is compiled in
// common/async).
#include <boost/asio/ssl/impl/src.hpp>
