/*
 * Runs a list of child modifiers repeatedly, once per element of a count variable found in the
 * frame's shading environment. Before each child, every configured pair copies the current
 * iteration's element of a source array into a variable override, so the children see
 * per-iteration values. Each child execution takes the next value of the shared sort counter, and
 * the loop stops once that counter passes the sort key's limit.
 */
#include "render/generators/loop_modifier.h"

#include "foundation/log.h"
#include "foundation/strings/name_id.h"
#include "render/commands/sort_key.h"
#include "render/generators/modifier_inputs.h"
#include "render/generators/variable_override_map.h"

namespace tallow::resource_generator {

namespace {
// Distinct bits of _reported for first_report, so each problem is logged once per loop.
enum : u32 {
    reported_no_count = 1,
    reported_no_source = 2,
    reported_short_source = 4,
    reported_outside_block = 8,
};

// The step from one element to the next: 0 for a source that is no array, which then
// binds the same value in every iteration.
u32 element_bytes(u32 kind)
{
    // E.g. a vector3_array steps 12 bytes, so element 2 starts 24 bytes past the array's offset.
    switch (kind) {
    case shading_variable_kind::scalar_array: return 4;
    case shading_variable_kind::vector2_array: return 8;
    case shading_variable_kind::vector3_array: return 12;
    default: return 0;
    }
}

// The bytes one bound value holds.
u32 value_bytes(u32 kind)
{
    // An array kind binds one element; any kind not listed binds 4 bytes.
    switch (kind) {
    case shading_variable_kind::vector2: return 8;
    case shading_variable_kind::vector3: return 12;
    case shading_variable_kind::matrix4x4: return 64;
    default: return element_bytes(kind) ? element_bytes(kind) : 4;
    }
}
} // namespace

LoopModifier::LoopModifier(Allocator &allocator)
    : ModifierBase(ModifierType::Loop), _indexed(allocator), _children(allocator)
{
}

// Children are made at depth + 1 before the loop's own members are read. Pairs lacking either
// string are left out with a message, but the loop itself is still returned.
ModifierBase *LoopModifier::create(const ModifierLoadParams &params)
{
    ResourceGenerator &generator = *params.generator;
    LoopModifier *loop = make_new<LoopModifier>(generator.allocator(), generator.allocator());
    if (!loop) {
        log_message("render", "loop: out of memory");
        return nullptr;
    }
    (void)generator.create_modifier_list(loop->_children, params.config.member("modifiers"), *params.load,
                                         params.depth + 1);
    ConstConfigValue count = params.config.member("count_variable");
    if (count.kind() == ConstConfigKind::String)
        loop->_count_variable = NameId32(count.to_string()).value();
    else
        log_message("render", "loop without a \"count_variable\" string; it runs nothing");
    ConstConfigValue indexed = params.config.member("indexed_variables");
    // The kind check sits in the loop condition, so an "indexed_variables" member that is not an
    // array adds no pairs.
    for (i32 i = 0; i < indexed.count() && indexed.kind() == ConstConfigKind::Array; ++i) {
        ConstConfigValue source = indexed.element(i).member("source_array");
        ConstConfigValue variable = indexed.element(i).member("variable");
        if (source.kind() != ConstConfigKind::String || variable.kind() != ConstConfigKind::String) {
            log_message("render", "loop: indexed variable %d needs \"source_array\" and \"variable\" strings; left out",
                        i);
            continue;
        }
        (void)loop->_indexed.push_back(
            IndexedVariable{NameId32(source.to_string()).value(), NameId32(variable.to_string()).value()});
    }
    return loop;
}

// Only called after execute has found the count variable, so frame.shading is not null here. The
// iteration is clamped to the last element, and the byte range is checked in 64-bit arithmetic so
// it cannot wrap. E.g. a vector3_array at offset 16 with 3 elements, at iteration 5, uses element
// 2 at byte 40, size 12, which needs a value block of at least 52 bytes.
void LoopModifier::bind(const GeneratorFrame &frame, const IndexedVariable &pair, u32 iteration)
{
    const ShadingVariable *source = frame.shading->find_variable(pair.source_array);
    if (!source || source->element_count == 0) {
        if (first_report(_reported, reported_no_source))
            log_message("render", "loop: source array 0x%08x is missing or empty in the shading environment; "
                                  "variable 0x%08x is not bound",
                        pair.source_array, pair.variable);
        return;
    }
    u32 element = iteration;
    if (element >= source->element_count) {
        if (first_report(_reported, reported_short_source))
            log_message("render", "loop: source array 0x%08x has %u elements, fewer than the loop runs; its last "
                                  "element stays bound",
                        pair.source_array, source->element_count);
        element = source->element_count - 1;
    }
    const u32 size = value_bytes(source->kind);
    const u64 at = u64(source->offset) + u64(element_bytes(source->kind)) * element;
    if (at + size > frame.shading->value_block_size()) {
        if (first_report(_reported, reported_outside_block))
            log_message("render", "loop: element %u of array 0x%08x lies outside the environment's values; not bound",
                        element, pair.source_array);
        return;
    }
    (void)frame.overrides->set(pair.variable, frame.shading->value_block() + at, size);
}

void LoopModifier::execute(const ModifierExecution &run)
{
    const GeneratorFrame &frame = *run.frame;
    const ShadingVariable *count = frame.shading ? frame.shading->find_variable(_count_variable) : nullptr;
    if (!count) {
        if (first_report(_reported, reported_no_count))
            log_message("render", "loop: count variable 0x%08x is not in the frame's shading environment; it runs "
                                  "nothing",
                        _count_variable);
        return;
    }
    // The number of iterations is the count variable's element count.
    for (u32 i = 0; i < count->element_count; ++i) {
        for (ModifierBase *child : _children) {
            if (*run.counter > sort_key::max_generator_counter) {
                // No later step can have a key: report it once and stop, whatever the count.
                run.generator->execute_modifier(*child, *run.context, run.layer_key, *run.counter, frame);
                return;
            }
            // The pairs are bound again before every child, so each child of an iteration sees
            // that iteration's elements.
            if (frame.overrides)
                for (const IndexedVariable &pair : _indexed)
                    bind(frame, pair, i);
            run.generator->execute_modifier(*child, *run.context, run.layer_key, *run.counter, frame);
            // Each child uses one counter value, e.g. two children over three iterations use six.
            ++*run.counter;
        }
    }
}

// Children are destroyed through the generator with the same resource context.
void LoopModifier::release(ResourceGenerator &generator, RenderResourceContext *context)
{
    generator.destroy_modifiers(_children, context);
}

} // namespace tallow::resource_generator
