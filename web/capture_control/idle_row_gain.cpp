/*
 * Translates between the browser's idle row/gain JSON and the request and status types, so that a
 * configuration sent out can come back edited as a change.
 */
#include "capture_control/idle_row_gain.hpp"

namespace orvexk7m {

using nlohmann::json;
using orvex_web::web::HttpError;

IdleRowGainRequest IdleRowGainRequest::parse(const json &body) {
  if (!body.is_object()) throw HttpError("Expected idle row/gain object", 400);
  orvex_web::web::keys(body, {"op", "connection", "idle_epoch", "staged_revision", "cameras"});
  const json &op = body.at("op");
  if (!op.is_string() || op.get_ref<const std::string &>() != "row_gain_idle")
    throw HttpError("Expected row_gain_idle operation", 400);
  const json &connection = body.at("connection");
  if (!connection.is_string()) throw HttpError("Missing idle connection identifier", 400);
  const std::string &id = connection.get_ref<const std::string &>();
  // stage() compares the id character by character with the one from randomHex(16), so uppercase
  // digits are refused here already.
  bool valid = id.size() == 32;
  for (char c : id) valid = valid && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  if (!valid) throw HttpError("Invalid idle connection identifier", 400);
  IdleRowGainRequest request;
  request.connection = id;
  // Renaming the idle epoch and staged revision lets the live parser apply the same camera rules
  // to both kinds of change.
  request.request = RowGainRequest::parse(json{{"op", "row_gain"},
                                               {"capture_epoch", body.at("idle_epoch")},
                                               {"config_revision", body.at("staged_revision")},
                                               {"cameras", body.at("cameras")}});
  return request;
}

json idleRowGainConfiguration(const orvex::CameraControlIdleStatus &status, const std::string &connection) {
  // The counters travel as strings because a browser rounds JSON numbers above 2^53, and stage()
  // refuses any value that differs.
  return json{{"op", "row_gain_idle"},
              {"connection", connection},
              {"idle_epoch", std::to_string(status.capture_epoch)},
              {"staged_revision", std::to_string(status.staged_revision)},
              {"cameras", rowGainCameras(status.configs)}};
}

}  // namespace orvexk7m
