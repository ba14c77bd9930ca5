/*
 * Keeps the shaders bound from shader libraries, the templates that pick one shader per named
 * slot, and per-user contexts that hold each slot's constant block.
 * ShaderManager::add_shader_library binds each record into a Shader (sorted variables, default
 * block, automatic variables) and creates its device resource through a resource context that it
 * executes at once. Removing a library unbinds its shaders but keeps the Shader objects, so
 * pointers held by templates stay valid. A ShaderContext is instantiated from a template's slot
 * array, copying each loaded shader's defaults and layout into one allocation that the setters
 * then write. Library and template changes bump the manager's epoch, and unbinding bumps a
 * shader's generation; refresh and is_live use these two counters to rebuild or skip slots whose
 * shader changed.
 */
#include "render/shaders/shader_manager.h"

#include "foundation/config/config_value.h"
#include "foundation/log.h"
#include "foundation/memory/allocator.h"
#include "foundation/strings/name_id.h"
#include "render/config/render_branch.h"
#include "render/device/render_device.h"
#include "render/resources/render_resource_set.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace tallow {

// ---------------------------------------------------------------------------------------
// Shader

Shader::Shader(ShaderManager &manager, u32 name)
    : _manager(&manager), _allocator("shader_resources", manager.allocator()), _name(name), _variables(_allocator),
      _constants(_allocator), _defaults(_allocator), _pass_keys(_allocator), _object_autos(_allocator),
      _camera_autos(_allocator)
{
}

// Only clears this object's arrays and record pointer; ShaderManager's destructor releases the
// device resource before deleting shaders.
Shader::~Shader() { unbind(); }

// Binary search that is valid only because bind sorts _variables by name. With names {3, 7, 9} and
// name 8, lower_bound stops at 9, which differs, so the result is null.
const ShaderVariable *Shader::find_variable(u32 name) const
{
    const ShaderVariable *at = std::lower_bound(_variables.begin(), _variables.end(), name,
                                                [](const ShaderVariable &v, u32 n) { return v.name < n; });
    return at != _variables.end() && at->name == name ? at : nullptr;
}

// Drops the previous binding first, bumping the generation if it was bound. A failed allocation
// therefore leaves the shader unloaded rather than half bound, and false is returned.
bool Shader::bind(const ShaderLibrary *library, const ShaderRecord *record, const render::d3d11::ShaderDesc *desc)
{
    unbind();
    const ShaderVariableDesc *constants = library->constants.data() + record->constants.first;
    _constants.resize(record->constants.count);
    _variables.reserve(record->variables.count);
    _defaults.resize(record->block_size);
    _pass_keys.resize(record->passes.count);
    // A failed grow shows up as a size or capacity short of the request. Reserving the variables
    // up front also keeps the push_back calls below within capacity.
    if (_constants.size() != record->constants.count || _defaults.size() != record->block_size ||
        _pass_keys.size() != record->passes.count || _variables.capacity() < record->variables.count) {
        unbind();
        return false;
    }
    if (record->constants.count)
        memcpy(_constants.data(), constants, sizeof(ShaderVariableDesc) * record->constants.count);
    // Value variables that no setter touches read as zeros.
    if (record->block_size)
        memset(_defaults.data(), 0, record->block_size);
    // Each entry takes its type from the constant with the same name and offset, and its size from
    // shader_variable_bytes. An entry that matches no constant is dropped.
    for (u32 i = 0; i < record->variables.count; ++i) {
        const ShaderVariableEntry &e = library->variables[record->variables.first + i];
        // The reader checked that every entry names a described variable at its offset.
        for (const ShaderVariableDesc &d : _constants) {
            if (d.name == e.name && d.offset == e.offset) {
                _variables.push_back(ShaderVariable{e.name, e.kind, d.type, d.offset, u32(shader_variable_bytes(d))});
                break;
            }
        }
    }
    // Sorted here so that find_variable can binary search; the library's order is not relied on.
    std::sort(_variables.begin(), _variables.end(),
              [](const ShaderVariable &a, const ShaderVariable &b) { return a.name < b.name; });
    // A resource nobody bound reads as no resource, not as the handle 0.
    for (const ShaderVariable &v : _variables)
        if (v.kind == shader_variable_kind::resource)
            memcpy(_defaults.data() + v.offset, &invalid_render_handle, 4);
    for (u32 p = 0; p < record->passes.count; ++p)
        _pass_keys[p] = library->passes[record->passes.first + p].keys;
    // Value variables whose names have an object auto code are filled by set_matrices, but only if
    // they are 4x4 matrices. The Bones code only records an offset and joins no list, so
    // set_matrices never writes it.
    for (const ShaderVariable &v : _variables) {
        ObjectAutoCode code;
        if (v.kind != shader_variable_kind::value || !object_auto_code(v.name, &code))
            continue;
        if (v.type != u32(ShaderValueType::Matrix4x4)) {
            log_message("render", "shader %08x: auto variable %08x is not a 4x4 matrix; left to setters", _name, v.name);
            continue;
        }
        if (code == ObjectAutoCode::Bones)
            _bones_offset = v.offset;
        else
            _object_autos.push_back(ObjectAutoEntry{v.offset, code});
    }
    _block_size = record->block_size;
    // remove_shader_library compares this pointer to tell whether a later library has replaced the
    // shader.
    _record = record;
    resource.desc = desc;
    // Camera entries depend on the manager's current settings, so they are built here and again by
    // set_render_settings.
    build_camera_list();
    return true;
}

void Shader::unbind()
{
    // The generation moves only when leaving the bound state, so unbinding an already unbound
    // shader keeps the generations recorded by contexts valid.
    if (_record)
        ++_generation;
    _record = nullptr;
    resource.desc = nullptr;
    _variables.clear();
    _constants.clear();
    _defaults.clear();
    _pass_keys.clear();
    _object_autos.clear();
    _camera_autos.clear();
    _bones_offset = variable_not_found;
    _block_size = 0;
}

void Shader::build_camera_list()
{
    // Cleared first because this also runs whenever the render settings change.
    _camera_autos.clear();
    const CameraVariableValues &values = _manager->camera_values();
    for (const ShaderVariable &v : _variables) {
        if (v.kind != shader_variable_kind::value)
            continue;
        CameraAutoSlot slot;
        u32 type = 0, setting = 0;
        // A name with a camera auto slot must have exactly that slot's type. Otherwise a scalar
        // whose name is a render setting gets an entry with that setting's index; for example,
        // index 2 gives {offset, RenderSetting, 2}. Every other value variable is left to the
        // setters.
        if (camera_auto_slot(v.name, &slot, &type)) {
            if (v.type != type) {
                log_message("render", "shader %08x: camera variable %08x has type %u, not %u; left to setters", _name,
                            v.name, v.type, type);
                continue;
            }
            _camera_autos.push_back(CameraAutoEntry{v.offset, slot, 0});
        } else if (v.type == u32(ShaderValueType::Scalar) && values.setting_index(v.name, &setting)) {
            _camera_autos.push_back(CameraAutoEntry{v.offset, CameraAutoSlot::RenderSetting, setting});
        }
    }
}

// ---------------------------------------------------------------------------------------
// ShaderVariableBlock

bool ShaderVariableBlock::add(u32 kind, u32 name, const f32 *value)
{
    // Kinds 0, 1 and 2 carry 1, 2 and 3 floats, so kind 2 takes (2+1)*4 = 12 bytes. Values are
    // packed without padding, and each record keeps its byte offset into values.
    if (kind > 2)
        return false;
    const u32 bytes = (kind + 1) * 4;
    const u32 offset = values.size();
    values.resize(offset + bytes);
    // The size is checked after resizing because a failed grow leaves it short; in that case no
    // record is added.
    if (values.size() != offset + bytes)
        return false;
    memcpy(values.data() + offset, value, bytes);
    return records.push_back(Record{kind, name, offset});
}

// ---------------------------------------------------------------------------------------
// ShaderContext

ShaderContext::ShaderContext(Allocator &allocator) : _allocator(allocator) {}

// Frees the single allocation made by instantiate, which also holds the blocks and layouts.
ShaderContext::~ShaderContext() { _allocator.deallocate(_slots); }

bool ShaderContext::instantiate(const Shader *const *slots, u32 slot_count)
{
    // One allocation: the slots, then each loaded slot's block (16-byte aligned), then each
    // one's layout.
    constexpr u64 align = 16;
    // Rounds up to 16 bytes: if the slots take 72 bytes, (72+15)&~15 gives 80. A 20-byte block
    // likewise takes 32 bytes, and a 0-byte block takes none.
    u64 bytes = (u64(slot_count) * sizeof(Slot) + align - 1) & ~(align - 1);
    for (u32 i = 0; i < slot_count; ++i)
        if (slots[i] && slots[i]->is_loaded())
            bytes += (u64(slots[i]->block_size()) + align - 1) & ~(align - 1);
    // Layouts follow all the blocks without padding. Every earlier part is rounded to 16, so the
    // first layout starts on a 16-byte boundary.
    for (u32 i = 0; i < slot_count; ++i)
        if (slots[i] && slots[i]->is_loaded())
            bytes += u64(slots[i]->constants().size()) * sizeof(ShaderVariableDesc);
    // With zero slots nothing is allocated; the old slots are still freed below and the context
    // ends up empty.
    u8 *storage = slot_count ? static_cast<u8 *>(_allocator.allocate(bytes, align)) : nullptr;
    // On failure the old slots are dropped as well, so the context holds nothing rather than
    // blocks for an older template.
    if (slot_count && !storage) {
        _allocator.deallocate(_slots);
        _slots = nullptr;
        _slot_count = 0;
        _state = 0;
        log_message("render", "shader context not instantiated: out of memory");
        return false;
    }
    Slot *fresh = reinterpret_cast<Slot *>(storage);
    u8 *at = storage + ((u64(slot_count) * sizeof(Slot) + align - 1) & ~(align - 1));
    for (u32 i = 0; i < slot_count; ++i) {
        // Every slot is constructed, even empty or unloaded ones, so that context indexes match
        // the template's slot indexes. Such slots keep a null shader and block.
        Slot &slot = *new (fresh + i) Slot();
        const Shader *shader = slots[i];
        if (!shader || !shader->is_loaded())
            continue;
        slot.shader = shader;
        slot.generation = shader->generation();
        slot.size = shader->block_size();
        if (slot.size) {
            slot.block = at;
            // Each block starts from the shader's defaults, so resource variables hold
            // invalid_render_handle.
            memcpy(slot.block, shader->defaults(), slot.size);
            at += (u64(slot.size) + align - 1) & ~(align - 1);
        }
    }
    for (u32 i = 0; i < slot_count; ++i) {
        Slot &slot = fresh[i];
        if (!slot.shader)
            continue;
        const Array<ShaderVariableDesc> &constants = slot.shader->constants();
        // The layout is copied into the context's own storage. On the next instantiate the old
        // layout is still readable, even after its shader has been rebound with a different
        // layout.
        slot.layout = reinterpret_cast<const ShaderVariableDesc *>(at);
        slot.layout_count = constants.size();
        if (constants.size())
            memcpy(at, constants.data(), u64(constants.size()) * sizeof(ShaderVariableDesc));
        at += u64(constants.size()) * sizeof(ShaderVariableDesc);
        // Values set under the previous instantiation at the same slot index are carried over by
        // matching variables between the old and new layouts. The old allocation is freed only
        // after this loop.
        if (i < _slot_count && _slots[i].block && _slots[i].shader) {
            const Slot &old = _slots[i];
            copy_matching_variables(old.layout, old.layout_count, old.block, old.size, slot.layout, slot.layout_count,
                                    slot.block, slot.size);
        }
    }
    _allocator.deallocate(_slots);
    _slots = fresh;
    _slot_count = slot_count;
    _state = 1;
    return true;
}

// Reinstantiates only when the manager's epoch has moved. The epoch is taken before the lookup, so
// a vanished template is not looked up again until the next change, and the context keeps its old
// slots. Templates are as long as the slot list, so slot_name_count is their length.
bool ShaderContext::refresh()
{
    if (!_manager || !_template || _epoch == _manager->epoch())
        return false;
    _epoch = _manager->epoch();
    const Shader *const *slots = _manager->template_slots(_template);
    if (!slots)
        return false;
    return instantiate(slots, _manager->slot_name_count());
}

// A rebound shader can lay out its block differently. Its slots therefore stay dead to every
// setter and accessor until refresh reinstantiates them.
bool ShaderContext::is_live(const Slot &slot) const
{
    return slot.shader && slot.shader->is_loaded() && slot.shader->generation() == slot.generation;
}

// Writes into every live slot whose shader has a value variable of this name. A value larger than
// the variable or past the block end is dropped: set_vector3 (12 bytes) on a 4-byte scalar writes
// nothing. A smaller value fills only the start of the variable.
void ShaderContext::write(u32 name, const void *value, u32 size)
{
    for (Slot *slot_at = begin_slots(); slot_at != end_slots(); ++slot_at) {
        Slot &slot = *slot_at;
        if (!is_live(slot))
            continue;
        const ShaderVariable *v = slot.shader->find_variable(name);
        if (v && v->kind == shader_variable_kind::value && v->size_bytes >= size && u64(v->offset) + size <= slot.size)
            memcpy(slot.block + v->offset, value, size);
    }
}

void ShaderContext::set_scalar(u32 name, f32 value) { write(name, &value, 4); }

void ShaderContext::set_vector2(u32 name, f32 x, f32 y)
{
    const f32 v[2] = {x, y};
    write(name, v, sizeof(v));
}

void ShaderContext::set_vector3(u32 name, f32 x, f32 y, f32 z)
{
    const f32 v[3] = {x, y, z};
    write(name, v, sizeof(v));
}

void ShaderContext::set_matrix(u32 name, const Matrix4x4 &value)
{
    // The matrix is stored transposed, as 16 floats (64 bytes).
    f32 t[16];
    write_transposed(value, t);
    write(name, t, sizeof(t));
}

// Automatic object and camera variables are recomputed for each live slot. The block's values are
// written last, so a block entry that names one of those variables overrides it.
void ShaderContext::set_matrices(const Matrix4x4 &world, const Matrix4x4 &view, const Matrix4x4 &projection,
                                 const ShaderVariableBlock *block)
{
    for (Slot *slot_at = begin_slots(); slot_at != end_slots(); ++slot_at) {
        Slot &slot = *slot_at;
        if (!is_live(slot))
            continue;
        const Shader &shader = *slot.shader;
        evaluate_object_auto_variables(shader.object_autos().data(), shader.object_autos().size(), world, view,
                                       projection, slot.block, slot.size);
        evaluate_camera_auto_variables(shader.camera_autos().data(), shader.camera_autos().size(),
                                       shader.manager().camera_values(), slot.block, slot.size);
        if (block)
            write_variable_block(*block, shader, slot.block, slot.size);
    }
}

// Each record's range is checked against the values array, then copied only into a value variable
// that is at least that large and fits inside out. Unknown names are ignored.
void write_variable_block(const ShaderVariableBlock &block, const Shader &shader, u8 *out, u32 size)
{
    for (const ShaderVariableBlock::Record &r : block.records) {
        const u32 bytes = r.kind <= 2 ? (r.kind + 1) * 4 : 0;
        if (bytes == 0 || u64(r.offset) + bytes > block.values.size())
            continue;
        const ShaderVariable *v = shader.find_variable(r.name);
        if (v && v->kind == shader_variable_kind::value && v->size_bytes >= bytes && u64(v->offset) + bytes <= size)
            memcpy(out + v->offset, block.values.data() + r.offset, bytes);
    }
}

// For a render target, dependent target or back buffer, the handle written is that of the device's
// instance for template_window_index, not the template's own. A variable with no resource in the
// set, or no instance, keeps its previous handle.
void ShaderContext::bind_resources(RenderDevice &device, const RenderResourceSet &resources)
{
    for (Slot *slot_at = begin_slots(); slot_at != end_slots(); ++slot_at) {
        Slot &slot = *slot_at;
        if (!is_live(slot))
            continue;
        for (const ShaderVariable &v : slot.shader->variables()) {
            if (v.kind != shader_variable_kind::resource || u64(v.offset) + 4 > slot.size)
                continue;
            RenderResource *r = resources.find(v.name);
            if (!r)
                continue;
            RenderResourceHandle handle = r->handle;
            if (r->type == RenderResourceType::RenderTarget || r->type == RenderResourceType::DependentRenderTarget ||
                r->type == RenderResourceType::BackBuffer) {
                RenderTarget *instance = device.render_target(static_cast<RenderTarget *>(r), template_window_index);
                if (!instance)
                    continue;
                handle = instance->handle;
            }
            memcpy(slot.block + v.offset, &handle, 4);
        }
    }
}

void ShaderContext::set_resource(u32 name, RenderResourceHandle handle)
{
    for (Slot *slot_at = begin_slots(); slot_at != end_slots(); ++slot_at) {
        Slot &slot = *slot_at;
        if (!is_live(slot))
            continue;
        const ShaderVariable *v = slot.shader->find_variable(name);
        if (v && v->kind == shader_variable_kind::resource && u64(v->offset) + 4 <= slot.size)
            memcpy(slot.block + v->offset, &handle, 4);
    }
}

// Fills out only for a live slot. The block pointer points into the context's storage and stays
// valid until the next instantiate.
bool ShaderContext::slot_entry(u32 slot_index, ShaderSlotEntry *out) const
{
    if (slot_index >= _slot_count || !is_live(_slots[slot_index]))
        return false;
    const Slot &slot = _slots[slot_index];
    out->shader = slot.shader->resource.resource.handle;
    out->passes = slot.shader->pass_keys().data();
    out->pass_count = slot.shader->pass_keys().size();
    out->constant_block = slot.block;
    out->constant_size_bytes = slot.size;
    return true;
}

// Like block and block_size below, this gives null or zero for an out-of-range or stale slot.
const Shader *ShaderContext::shader(u32 slot_index) const
{
    return slot_index < _slot_count && is_live(_slots[slot_index]) ? _slots[slot_index].shader : nullptr;
}

u8 *ShaderContext::block(u32 slot_index)
{
    return slot_index < _slot_count && is_live(_slots[slot_index]) ? _slots[slot_index].block : nullptr;
}

u32 ShaderContext::block_size(u32 slot_index) const
{
    return slot_index < _slot_count && is_live(_slots[slot_index]) ? _slots[slot_index].size : 0;
}

// ---------------------------------------------------------------------------------------
// ShaderManager

ShaderManager::ShaderManager(RenderDevice &device, Allocator &parent)
    : _allocator("ShaderManager", parent, TraceAllocator::Counting::PerThread), _device(device), _shaders(_allocator), _slot_names(_allocator),
      _templates(_allocator), _camera(_allocator)
{
}

ShaderManager::~ShaderManager()
{
    // All device releases go into one context that is executed before the shaders are deleted.
    // Without a context the shaders are deleted with no releases.
    RenderResourceContext *rc = _device.alloc_resource_context();
    for (Shader *s : _shaders)
        if (rc && s->resource.resource.handle != invalid_render_handle)
            rc->release_resource(&s->resource.resource);
    submit(rc);
    for (Shader *s : _shaders)
        delete_with_allocator(_allocator, s);
    for (Template *t : _templates)
        delete_with_allocator(_allocator, t);
}

// Performs the hand-over the resource context expects, on the calling thread: the event is reset
// while the device executes, then signalled, then the context is freed.
void ShaderManager::submit(RenderResourceContext *context)
{
    if (!context)
        return;
    context->set_event(true);
    _device.update_resources(1, &context);
    context->set_event(false);
    _device.release_resource_context(context);
}

void ShaderManager::set_render_settings(const ConfigValue *settings)
{
    _settings = settings;
    _camera.set_settings(settings);
    // The lists depend on which names are render settings. Contexts read the lists from their
    // shaders in set_matrices, so contexts need no refresh.
    for (Shader *s : _shaders)
        if (s->is_loaded())
            s->build_camera_list();
}

Shader *ShaderManager::find_shader(u32 name) const
{
    // Valid because add_shader_library re-sorts _shaders after each append.
    Shader *const *at = std::lower_bound(_shaders.begin(), _shaders.end(), name,
                                         [](const Shader *s, u32 n) { return s->name() < n; });
    return at != _shaders.end() && (*at)->name() == name ? *at : nullptr;
}

bool ShaderManager::add_shader_library(const ShaderLibrary &library)
{
    RenderResourceContext *rc = _device.alloc_resource_context();
    if (!rc)
        return false;
    bool ok = true;
    // New shaders are appended only after the loop, so _shaders stays sorted for find_shader. A
    // name repeated within the same library is found in fresh instead.
    Array<Shader *> fresh(_allocator);
    for (u32 i = 0; i < library.shaders.size(); ++i) {
        const ShaderRecord &record = library.shaders[i];
        Shader *shader = find_shader(record.name);
        for (u32 k = 0; !shader && k < fresh.size(); ++k)
            if (fresh[k]->name() == record.name)
                shader = fresh[k];
        if (shader) {
            // The old device object is released in the same stream before the new create record,
            // so the device executes release then create. The release also clears the handle,
            // which create_resource requires.
            if (shader->resource.resource.handle != invalid_render_handle)
                rc->release_resource(&shader->resource.resource);
        } else {
            shader = make_new<Shader>(_allocator, *this, record.name);
            if (!shader || !fresh.push_back(shader)) {
                if (shader)
                    delete_with_allocator(_allocator, shader);
                ok = false;
                continue;
            }
        }
        const render::d3d11::ShaderDesc *desc = library.device_data ? library.device_data->description(i) : nullptr;
        // After a failed bind the shader is left unbound and gets no create record. A new shader
        // stays in fresh and is still added, unloaded.
        if (!shader->bind(&library, &record, desc)) {
            log_message("render", "shader %08x not added: out of memory", record.name);
            ok = false;
            continue;
        }
        rc->create_resource(&shader->resource.resource);
    }
    // The stream is executed before the epoch bump, so contexts that refresh afterwards see the
    // new handles.
    submit(rc);
    ++_epoch;
    for (Shader *s : fresh)
        _shaders.push_back(s);
    std::sort(_shaders.begin(), _shaders.end(), [](const Shader *a, const Shader *b) { return a->name() < b->name(); });
    return ok;
}

void ShaderManager::remove_shader_library(const ShaderLibrary &library)
{
    RenderResourceContext *rc = _device.alloc_resource_context();
    for (const ShaderRecord &record : library.shaders) {
        Shader *shader = find_shader(record.name);
        // The Shader objects stay in _shaders, so template slots pointing at them remain valid,
        // and contexts see those slots as not live.
        if (!shader || shader->record() != &record)
            continue; // replaced by another library since
        if (rc && shader->resource.resource.handle != invalid_render_handle)
            rc->release_resource(&shader->resource.resource);
        shader->unbind();
    }
    submit(rc);
    ++_epoch;
}

ShaderManager::Template *ShaderManager::find_template_entry(u32 name) const
{
    Template *const *at = std::lower_bound(_templates.begin(), _templates.end(), name,
                                           [](const Template *t, u32 n) { return t->name < n; });
    return at != _templates.end() && (*at)->name == name ? *at : nullptr;
}

u32 ShaderManager::slot_index(u32 slot_name) const
{
    // A slot's index is its position in first-seen order, and every template's slot array is
    // indexed by it.
    for (u32 i = 0; i < _slot_names.size(); ++i)
        if (_slot_names[i] == slot_name)
            return i;
    return variable_not_found;
}

void ShaderManager::update_templates(const ShaderLibrary &library)
{
    ++_epoch;
    for (const TemplateRecord &record : library.templates) {
        Template *entry = find_template_entry(record.name);
        if (!entry) {
            entry = make_new<Template>(_allocator, _allocator);
            if (!entry || !_templates.push_back(entry)) {
                if (entry)
                    delete_with_allocator(_allocator, entry);
                continue;
            }
            entry->name = record.name;
            std::sort(_templates.begin(), _templates.end(),
                      [](const Template *a, const Template *b) { return a->name < b->name; });
        }
        // The template is rebuilt from scratch: every slot starts null, so a slot its record does
        // not name stays empty.
        entry->slots.resize(_slot_names.size());
        for (Shader *&s : entry->slots)
            s = nullptr;
        for (u32 k = 0; k < record.slots.count; ++k) {
            const TemplateSlotRecord &slot = library.slots[record.slots.first + k];
            // An unknown slot name gets the next index, and every template is then grown to the
            // new length.
            u32 index = slot_index(slot.name);
            if (index == variable_not_found) {
                index = _slot_names.size();
                _slot_names.push_back(slot.name);
            }
            // Every template is as long as the slot list, so a slot index learnt from a
            // later template never reads past an older template's array.
            for (Template *t : _templates) {
                const u32 had = t->slots.size();
                t->slots.resize(_slot_names.size());
                for (u32 j = had; j < t->slots.size(); ++j)
                    t->slots[j] = nullptr;
            }
            // If growing failed, the index lies past the array and this slot is skipped.
            if (index >= entry->slots.size())
                continue; // out of memory
            Shader *chosen = nullptr;
            // The first option whose condition is empty or matches _caps wins; for options
            // [failing condition, no condition], the second is chosen. The shader is looked up
            // now, so a shader not yet added yields null, as does an option list with no match.
            for (u32 o = 0; o < slot.options.count; ++o) {
                const TemplateOptionRecord &option = library.options[slot.options.first + o];
                const bool matches =
                    option.condition.count == 0 ||
                    config_matches(_caps, ConstConfigValue::root(library.conditions.data() + option.condition.first,
                                                                 option.condition.count));
                if (matches) {
                    chosen = find_shader(option.shader);
                    break;
                }
            }
            entry->slots[index] = chosen;
        }
    }
}

void ShaderManager::remove_templates(const ShaderLibrary &library)
{
    ++_epoch;
    for (const TemplateRecord &record : library.templates) {
        // Contexts made from a deleted template keep their slots; refresh then finds no template
        // and leaves them as they are.
        for (u32 i = 0; i < _templates.size(); ++i) {
            if (_templates[i]->name == record.name) {
                delete_with_allocator(_allocator, _templates[i]);
                _templates.erase(i);
                break;
            }
        }
    }
}

const Shader *const *ShaderManager::template_slots(u32 name) const
{
    const Template *entry = find_template_entry(name);
    return entry ? entry->slots.data() : nullptr;
}

bool ShaderManager::instantiate_template(const Template &entry, ShaderContext &context)
{
    const bool ok = context.instantiate(entry.slots.data(), entry.slots.size());
    // These fields are recorded even when instantiate fails, so refresh tries again only after the
    // next epoch change.
    context._manager = this;
    context._template = entry.name;
    context._epoch = _epoch;
    return ok;
}

bool ShaderManager::find_template(u32 name, ShaderContext &context)
{
    Template *entry = find_template_entry(name);
    if (!entry) {
        // Names given as numbers are logged as eight hex digits; find_optional_template logs
        // nothing.
        char text[16];
        snprintf(text, sizeof(text), "%08x", name);
        log_message("render", "Can't find shader template: %s", text);
        return false;
    }
    return instantiate_template(*entry, context);
}

bool ShaderManager::find_template(const char *name, ShaderContext &context)
{
    // The string is hashed with NameId32 to find the template; the text itself is only used for
    // the log.
    Template *entry = find_template_entry(NameId32(name).value());
    if (!entry) {
        log_message("render", "Can't find shader template: %s", name);
        return false;
    }
    return instantiate_template(*entry, context);
}

bool ShaderManager::find_optional_template(u32 name, ShaderContext &context)
{
    Template *entry = find_template_entry(name);
    return entry && instantiate_template(*entry, context);
}

} // namespace tallow
