#pragma once
// The configuration as JSON: the status record's form (secrets only as "is set"
// booleans, keys sorted) and the caption settings as the relay and the pages read them.

#include <string>

#include "base/json_util.hpp"
#include "config/config.hpp"

namespace halyard {

Json app_config_json(const AppConfig& config);
// Its compact text.
std::string app_config_json_text(const AppConfig& config);
Json captions_config_json(const CaptionsConfig& captions);
void write_captions_config_json(const CaptionsConfig& captions, std::string& out);

}  // namespace halyard
