#pragma once

#include <simdjson.h>

#include "support/json.h"

namespace orv {

// A value simdjson has parsed, as a Json document (objects keep simdjson's last member of a repeated key).
Json json_from_simdjson(simdjson::dom::element element);

}  // namespace orv
