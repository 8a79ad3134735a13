// The driver of a saved Dropbox, Google Drive, Box or OneDrive connection:
// each operation one exchange (or one walk of pages) with the provider's own
// hosts over the driver's HTTP client, with the connection's token.
#pragma once

#include "cloud/records/cloud_config.h"
#include "cloud/store/cloud_driver.h"

#include <memory>

namespace brackmoor::common::http {
class Client;
}  // namespace brackmoor::common::http

namespace brackmoor::cloud {

/// The driver of `connection` (one of the four HTTP kinds) over `client`.
std::shared_ptr<const CloudDriver> make_http_driver(CloudConfig connection,
                                                    std::shared_ptr<common::http::Client> client);

}  // namespace brackmoor::cloud
