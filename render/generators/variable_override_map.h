#pragma once
// A view's shader-variable overrides: for a variable id (NameId32) the address and size of
// the value that stands in for it, typically an element of a shading-environment array that
// a loop modifier binds for its current iteration. Every step that draws writes them into
// its shader constants after the environment's values (apply_variable_overrides,
// modifier_inputs.h), so each iteration of a loop draws with its own element.
//
//   VariableOverrideMap overrides(allocator);
//   overrides.set(NameId32("slice_depth").value(), values + 8, 8);  // the loop's element
//   u32 size = 0;
//   const void *value = overrides.find(NameId32("slice_depth").value(), &size); // null: not bound
//   overrides.clear();   // every frame, before the generators run
//
// Addresses point into the frame's shading environment, so they hold only for the frame
// that bound them: ResourceGenerators::execute_for_layers clears the map when a view's run
// begins, and nothing reads an address left from an earlier frame. Render thread only.

#include "foundation/containers/sort_map.h"

namespace tallow {

struct VariableOverride {
    const void *value = nullptr;
    u32 size_bytes = 0; // readable at `value`
};

class VariableOverrideMap {
  public:
    explicit VariableOverrideMap(Allocator &allocator) : _values(allocator) {}

    /// Binds `id` to the `size_bytes` bytes at `value`; false when memory runs out (logged).
    bool set(u32 id, const void *value, u32 size_bytes) { return _values.insert(id, {value, size_bytes}); }
    /// The address bound to `id` (its size in `out_size_bytes` when given), or null.
    const void *find(u32 id, u32 *out_size_bytes = nullptr) const;
    void remove(u32 id) { (void)_values.erase(id); }
    void clear() { _values.clear(); }
    u32 count() const { return _values.size(); }
    /// The i-th binding (i < count()), in ascending id order.
    u32 id(u32 i) const { return _values.key(i); }
    const VariableOverride &binding(u32 i) const { return _values.value(i); }

  private:
    SortMap<u32, VariableOverride> _values;
};

} // namespace tallow
