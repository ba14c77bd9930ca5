/*
 * An id missing from the map falls back to a default binding, so the result is null with size 0.
 */
#include "render/generators/variable_override_map.h"

namespace tallow {

const void *VariableOverrideMap::find(u32 id, u32 *out_size_bytes) const
{
    const u32 i = _values.find_index(id);
    const VariableOverride none;
    const VariableOverride &found = i == _values.size() ? none : _values.value(i);
    if (out_size_bytes)
        *out_size_bytes = found.size_bytes;
    return found.value;
}

} // namespace tallow
