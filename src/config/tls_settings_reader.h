// The reader of a `tls_config` section, shared by the modules and the
// round-trip routes' mailboxes.
#pragma once

#include "config/config.h"
#include "config/yaml_reader.h"

namespace mailgauge::config::detail {

// Reads `node` into `tls`, checks which items may go together (a broken rule
// throws FatalReadError) and notes where the section stands; the files it
// names and its client context wait for the resolving step.
void ReadTLSSettings(YamlReader& reader, const YAML::Node& node, TLSSettings& tls);

}  // namespace mailgauge::config::detail
