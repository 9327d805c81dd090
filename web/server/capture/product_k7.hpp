// The R7I and T3X9 native capture's documents in the shapes the browser
// already knows from the V6N2 capture worker, so that one front end serves
// every product. Pure functions: a missing required member or a member of
// the wrong type fails with the JSON library's error, and nothing is
// invented for a required member.
#pragma once

#include <nlohmann/json.hpp>

namespace orvex_web::web {

// The native status document as the base of the web status document.
nlohmann::json productK7Status(const nlohmann::json &native);
// The native status document as the preview summary of GET /api/preview.
nlohmann::json productK7Preview(const nlohmann::json &native);
// The native exposure reply as the camera settings reply; 409 when the
// device does not offer the exposure control the page expects.
nlohmann::json productK7Camera(const nlohmann::json &exposure);

}  // namespace orvex_web::web
