// Headless device: creates and tracks resources (bytes in memory, or none on a device that
// keeps no texels), views, states, shaders, input layouts and deferred contexts. Safe from several threads: creation touches only the
// new object and the locked registry.
#include "platform/d3d11/headless_internal.h"

#include <cstring>

namespace tallow::d3d11 {
/// Executes device calls the validation front (d3d11_validation.h) has accepted.
class HeadlessDevice : public Object<ID3D11Device> {
public:
    // The granted level, creation flags, journal and keep_texels are fixed here for the device's
    // life, so a later headless_configure changes only devices made afterwards. Every resource of
    // this device asks device_keeps_texels, which reads the flag stored here.
    HeadlessDevice(D3D_FEATURE_LEVEL level, u32 flags, bool journal, bool keep_texels)
        : Object(ObjectKind::device, this), level(level), flags(flags), journal(journal), keep_texels(keep_texels)
    {
    }

    // Only IID_ID3D11Device is answered here; every other interface id goes to the common lookup.
    void *find_interface(REFIID riid) override
    {
        return riid == IID_ID3D11Device ? self() : ObjectBase::find_interface(riid);
    }

    // ID3D11Debug is handled before the common path. `*out_object` is nulled first, so a refusal
    // leaves null behind. Only a device created with D3D11_CREATE_DEVICE_DEBUG answers, and each
    // such query makes a fresh debug object. A null `out_object` falls through to the common
    // QueryInterface.
    HRESULT QueryInterface(REFIID riid, void **out_object) override
    {
        if (out_object && riid == IID_ID3D11Debug) {
            *out_object = nullptr;
            if (!(flags & D3D11_CREATE_DEVICE_DEBUG)) return E_NOINTERFACE;
            *out_object = make_debug();
            return S_OK;
        }
        return Object::QueryInterface(riid, out_object);
    }

    // The device's own reference on the immediate context is dropped first, so the leak report
    // then sees only references held from outside the device.
    void on_final_release() override
    {
        if (immediate) immediate->Release(); // the device's own reference
        immediate = nullptr;
        report_device_leaks(this, id);
    }

    ID3D11Debug *make_debug();

    // True whenever resource_data finds a buffer or 2D texture record for the pointer.
    bool owns_resource(ID3D11Resource *resource) { return resource_data(resource) != nullptr; }

    // Registers an already built object and hands it out with S_OK; `kind` is not read.
    template <class T> HRESULT finish(T *object, ObjectKind kind, T **out)
    {
        (void)kind;
        register_object(object);
        *out = object;
        return S_OK;
    }

    // The description has been accepted by the validation front, so it is read without a null
    // check. begin_create counts the creation and applies fault injection, and a refusal returns
    // E_OUTOFMEMORY as resources do.
    HRESULT CreateBuffer(const D3D11_BUFFER_DESC *desc, const D3D11_SUBRESOURCE_DATA *initial_data,
                         ID3D11Buffer **out_buffer) override
    {
        if (!out_buffer) return E_INVALIDARG;
        *out_buffer = nullptr;
        if (!begin_create(ObjectKind::buffer)) return E_OUTOFMEMORY;
        auto *buffer = new HeadlessBuffer(this, *desc);
        // ByteWidth bytes are copied, which is the size the buffer constructor zero-filled. With
        // keep_texels off the storage is empty and the initial data is ignored.
        if (initial_data && initial_data->pSysMem && keep_texels)
            std::memcpy(buffer->data.subresources[0].bytes.data(), initial_data->pSysMem, desc->ByteWidth);
        ID3D11Buffer *result = buffer;
        register_object(buffer);
        *out_buffer = result;
        return S_OK;
    }

    // Textures get their initial bytes subresource by subresource, and `initial_data` is indexed
    // the same way init_resource lays them out (each slice's mips in turn). Only the first `rows`
    // rows of each are read, and a source pitch of 0 means tightly packed. If the caller's pitch
    // is wider, only row_pitch bytes of each row are taken. For example, a 4-wide four-byte texel
    // row with a pitch of 256 copies 16 bytes from every 256. A narrower pitch copies that many
    // bytes and leaves the rest of the row zero.
    HRESULT CreateTexture2D(const D3D11_TEXTURE2D_DESC *desc, const D3D11_SUBRESOURCE_DATA *initial_data,
                            ID3D11Texture2D **out_texture) override
    {
        if (!out_texture) return E_INVALIDARG;
        *out_texture = nullptr;
        if (!begin_create(ObjectKind::texture2d)) return E_OUTOFMEMORY;
        auto *texture = new HeadlessTexture2D(this, *desc);
        if (initial_data && keep_texels) {
            // Rows arrive with the caller's pitch; they are kept tightly packed.
            for (size_t s = 0; s < texture->data.subresources.size(); ++s) {
                ResourceData::Subresource &sub = texture->data.subresources[s];
                const u8 *source = static_cast<const u8 *>(initial_data[s].pSysMem);
                if (!source) continue;
                u32 pitch = initial_data[s].SysMemPitch ? initial_data[s].SysMemPitch : sub.row_pitch;
                // `rows` counts rows of blocks, so a block-compressed format copies one line per
                // block row.
                for (u32 row = 0; row < sub.rows; ++row)
                    std::memcpy(sub.bytes.data() + row * sub.row_pitch, source + row * pitch,
                                pitch < sub.row_pitch ? pitch : sub.row_pitch);
            }
        }
        register_object(texture);
        *out_texture = texture;
        return S_OK;
    }

    /// What a view of `resource` covers before its description narrows it.
    static ViewRange whole_range(ID3D11Resource *resource)
    {
        // `resource` must be a buffer or texture of this backend, because range.data is
        // dereferenced unchecked. The mip and first slice keep ViewRange's defaults.
        ViewRange range;
        range.resource = resource_object(resource);
        range.data = resource_data(resource);
        range.format = range.data->format;
        range.slice_count = range.data->array_size;
        return range;
    }

    // A null description becomes a zero-filled one, and its bytes are stored for
    // headless_object_info. The range arrives already computed by the caller, before begin_create
    // runs.
    template <class View, class Desc, class Interface>
    HRESULT make_view(ObjectKind kind, ID3D11Resource *resource, const Desc *desc, const ViewRange &range,
                      Interface **out_view)
    {
        if (!begin_create(kind)) return E_OUTOFMEMORY;
        Desc copy{};
        if (desc) copy = *desc;
        auto *view = new View(kind, this, copy, range);
        view->description = bytes_of(copy);
        // This reference is returned by HeadlessView::on_final_release, so a resource stays alive
        // as long as any view over it.
        resource->AddRef(); // a view keeps its resource
        register_object(view);
        *out_view = view;
        return S_OK;
    }

    /// Narrows `range` to what the (accepted) description names. A null description is the
    /// whole resource in its own format.
    template <class Desc> static ViewRange view_range(ID3D11Resource *resource, const Desc *desc)
    {
        ViewRange range = whole_range(resource);
        if (!desc) return range;
        // DXGI_FORMAT_UNKNOWN in the description keeps the resource's own format.
        if (desc->Format != DXGI_FORMAT_UNKNOWN) range.format = desc->Format;
        // Buffer views keep the whole buffer: element ranges are not narrowed here.
        if (range.data->is_buffer) return range;
        // Only the first mip, first slice and slice count taken from shape_of narrow a texture
        // view.
        const ViewShape shape = shape_of(*desc);
        range.mip = u32(shape.first_mip);
        range.first_slice = u32(shape.first_slice);
        range.slice_count = u32(shape.slice_count);
        return range;
    }

    // `*out_view` is nulled before creation, so any failure leaves null. The range is computed as
    // an argument, whether or not creation then succeeds.
    HRESULT CreateShaderResourceView(ID3D11Resource *resource, const D3D11_SHADER_RESOURCE_VIEW_DESC *desc,
                                     ID3D11ShaderResourceView **out_view) override
    {
        if (!out_view) return E_INVALIDARG;
        *out_view = nullptr;
        return make_view<HeadlessSrv>(ObjectKind::shader_resource_view, resource, desc, view_range(resource, desc), out_view);
    }

    HRESULT CreateUnorderedAccessView(ID3D11Resource *resource, const D3D11_UNORDERED_ACCESS_VIEW_DESC *desc,
                                      ID3D11UnorderedAccessView **out_view) override
    {
        if (!out_view) return E_INVALIDARG;
        *out_view = nullptr;
        return make_view<HeadlessUav>(ObjectKind::unordered_access_view, resource, desc, view_range(resource, desc), out_view);
    }

    HRESULT CreateRenderTargetView(ID3D11Resource *resource, const D3D11_RENDER_TARGET_VIEW_DESC *desc,
                                   ID3D11RenderTargetView **out_view) override
    {
        if (!out_view) return E_INVALIDARG;
        *out_view = nullptr;
        return make_view<HeadlessRtv>(ObjectKind::render_target_view, resource, desc, view_range(resource, desc), out_view);
    }

    HRESULT CreateDepthStencilView(ID3D11Resource *resource, const D3D11_DEPTH_STENCIL_VIEW_DESC *desc,
                                   ID3D11DepthStencilView **out_view) override
    {
        if (!out_view) return E_INVALIDARG;
        *out_view = nullptr;
        return make_view<HeadlessDsv>(ObjectKind::depth_stencil_view, resource, desc, view_range(resource, desc), out_view);
    }

    HRESULT CreateInputLayout(const D3D11_INPUT_ELEMENT_DESC *elements, UINT element_count, const void *bytecode,
                              SIZE_T length, ID3D11InputLayout **out_layout) override;

    // All six shader kinds share this path. The bytecode is copied byte for byte, `length` bytes,
    // and nothing in it is parsed. The object is a plain Child that carries only its kind and
    // bytecode.
    template <class Interface>
    HRESULT make_shader(ObjectKind kind, const void *bytecode, SIZE_T length, Interface **out_shader)
    {
        if (!out_shader) return E_INVALIDARG;
        *out_shader = nullptr;
        if (!begin_create(kind)) return E_OUTOFMEMORY;
        auto *shader = new Child<Interface>(kind, this);
        const u8 *bytes = static_cast<const u8 *>(bytecode);
        shader->bytecode.assign(bytes, bytes + length);
        register_object(shader);
        *out_shader = shader;
        return S_OK;
    }

    HRESULT CreateVertexShader(const void *bytecode, SIZE_T length, ID3D11ClassLinkage *,
                               ID3D11VertexShader **out_shader) override
    {
        return make_shader(ObjectKind::vertex_shader, bytecode, length, out_shader);
    }
    HRESULT CreateGeometryShader(const void *bytecode, SIZE_T length, ID3D11ClassLinkage *,
                                 ID3D11GeometryShader **out_shader) override
    {
        return make_shader(ObjectKind::geometry_shader, bytecode, length, out_shader);
    }
    HRESULT CreatePixelShader(const void *bytecode, SIZE_T length, ID3D11ClassLinkage *,
                              ID3D11PixelShader **out_shader) override
    {
        return make_shader(ObjectKind::pixel_shader, bytecode, length, out_shader);
    }
    HRESULT CreateHullShader(const void *bytecode, SIZE_T length, ID3D11ClassLinkage *,
                             ID3D11HullShader **out_shader) override
    {
        return make_shader(ObjectKind::hull_shader, bytecode, length, out_shader);
    }
    HRESULT CreateDomainShader(const void *bytecode, SIZE_T length, ID3D11ClassLinkage *,
                               ID3D11DomainShader **out_shader) override
    {
        return make_shader(ObjectKind::domain_shader, bytecode, length, out_shader);
    }
    HRESULT CreateComputeShader(const void *bytecode, SIZE_T length, ID3D11ClassLinkage *,
                                ID3D11ComputeShader **out_shader) override
    {
        return make_shader(ObjectKind::compute_shader, bytecode, length, out_shader);
    }

    // The state object keeps a copy of the description for GetDesc, plus its raw bytes for
    // headless_object_info.
    template <class State, class Desc, class Interface>
    HRESULT make_state(ObjectKind kind, const Desc *desc, Interface **out_state)
    {
        if (!out_state) return E_INVALIDARG;
        *out_state = nullptr;
        if (!begin_create(kind)) return E_OUTOFMEMORY;
        auto *state = new State(kind, this, *desc);
        state->description = bytes_of(*desc);
        register_object(state);
        *out_state = state;
        return S_OK;
    }

    HRESULT CreateBlendState(const D3D11_BLEND_DESC *desc, ID3D11BlendState **out_state) override;
    HRESULT CreateDepthStencilState(const D3D11_DEPTH_STENCIL_DESC *desc, ID3D11DepthStencilState **out_state) override;
    HRESULT CreateRasterizerState(const D3D11_RASTERIZER_DESC *desc, ID3D11RasterizerState **out_state) override;
    HRESULT CreateSamplerState(const D3D11_SAMPLER_DESC *desc, ID3D11SamplerState **out_state) override;

    // The context flags argument is ignored. create_context with `true` makes a deferred context,
    // counted under deferred_context.
    HRESULT CreateDeferredContext(UINT, ID3D11DeviceContext **out_context) override
    {
        if (!out_context) return E_INVALIDARG;
        *out_context = nullptr;
        if (!begin_create(ObjectKind::deferred_context)) return E_OUTOFMEMORY;
        *out_context = create_context(this, true);
        return S_OK;
    }

    D3D_FEATURE_LEVEL GetFeatureLevel() override { return level; }

    // The caller gets its own reference, so it must Release it. A null pointer does nothing.
    void GetImmediateContext(ID3D11DeviceContext **out_context) override
    {
        if (!out_context) return;
        *out_context = immediate;
        if (immediate) immediate->AddRef();
    }

    // The level granted by headless_create_device, returned unchanged by GetFeatureLevel.
    D3D_FEATURE_LEVEL level;
    // Creation flags; here only D3D11_CREATE_DEVICE_DEBUG is read, by QueryInterface.
    u32 flags;
    bool journal;
    // Read by device_keeps_texels when each resource of this device is built.
    bool keep_texels;
    // Set by headless_create_device right after registration, and cleared in on_final_release.
    ID3D11DeviceContext *immediate = nullptr; // the device holds one reference
};

namespace {

// One template serves the blend, depth-stencil, rasterizer and sampler states; the whole
// description is kept for GetDesc.
template <class Interface, class Desc> class HeadlessState final : public Child<Interface> {
public:
    HeadlessState(ObjectKind kind, HeadlessDevice *device, const Desc &desc) : Child<Interface>(kind, device), desc(desc) {}
    void GetDesc(Desc *out_desc) override
    {
        if (out_desc) *out_desc = desc;
    }
    Desc desc;
};

// Answers only the ID3D11Debug interface id beyond the common ones.
class HeadlessDebug final : public Object<ID3D11Debug> {
public:
    explicit HeadlessDebug(HeadlessDevice *device) : Object(ObjectKind::debug, device) {}
    void *find_interface(REFIID riid) override
    {
        return riid == IID_ID3D11Debug ? self() : ObjectBase::find_interface(riid);
    }
};

// Has no members of its own: semantics, description and bytecode are filled in by
// CreateInputLayout.
class HeadlessInputLayout final : public Child<ID3D11InputLayout> {
public:
    explicit HeadlessInputLayout(HeadlessDevice *device) : Child(ObjectKind::input_layout, device) {}
};

// Subresources are pushed slice by slice, each slice's mips in order, so subresource index = mip +
// slice × mips. Each level halves width and height, clamped to 1, then counts blocks. For example,
// with block_size 4 and block_bytes 8, a 10×6 mip 0 is 3 blocks wide, 2 rows, row_pitch 24, 48
// bytes; mip 1 (5×3) is 2 blocks wide, 1 row, 16 bytes. Storage is allocated and counted only with
// keep_texels.
void init_resource(ResourceData &data, DXGI_FORMAT format, u32 width, u32 height, u32 mips, u32 slices,
                   bool keep_texels)
{
    FormatLayout layout = format_layout(format);
    data.format = format;
    data.block_bytes = layout.block_bytes;
    data.block_size = layout.block_size;
    data.mip_levels = mips;
    data.array_size = slices;
    for (u32 slice = 0; slice < slices; ++slice) {
        for (u32 mip = 0; mip < mips; ++mip) {
            ResourceData::Subresource sub;
            // A shift past the last bit gives 0, which is clamped: width 5 at mip 3 is 5 >> 3 = 0,
            // so 1.
            sub.width = width >> mip ? width >> mip : 1;
            sub.height = height >> mip ? height >> mip : 1;
            u32 blocks_wide = (sub.width + layout.block_size - 1) / layout.block_size;
            sub.rows = (sub.height + layout.block_size - 1) / layout.block_size;
            sub.row_pitch = blocks_wide * layout.block_bytes;
            if (keep_texels) {
                sub.bytes.assign(static_cast<size_t>(sub.row_pitch) * sub.rows, 0);
                count_storage(i64(sub.bytes.size()));
            }
            data.subresources.push_back(std::move(sub));
        }
    }
}

// Counts levels until the larger side reaches 1. 1920×1080 gives 1920, 960, 480, 240, 120, 60, 30,
// 15, 7, 3, 1, so 11. A zero size gives 1.
u32 full_mip_count(u32 width, u32 height)
{
    u32 largest = width > height ? width : height;
    u32 count = 1;
    while (largest > 1) {
        largest >>= 1;
        ++count;
    }
    return count;
}

} // namespace

// The debug object is always made; begin_create here only counts the creation and its answer is
// not consulted.
ID3D11Debug *HeadlessDevice::make_debug()
{
    auto *debug = new HeadlessDebug(this);
    begin_create(ObjectKind::debug);
    register_object(debug);
    return debug;
}

// Each element's semantic name is copied into `semantics` and its pointer zeroed before the
// element's bytes are appended. The stored description therefore holds no pointer into caller
// memory, and equal layouts have equal bytes. A null name is kept as an empty string.
HRESULT HeadlessDevice::CreateInputLayout(const D3D11_INPUT_ELEMENT_DESC *elements, UINT element_count,
                                          const void *bytecode, SIZE_T length, ID3D11InputLayout **out_layout)
{
    if (!out_layout) return E_INVALIDARG;
    *out_layout = nullptr;
    if (!begin_create(ObjectKind::input_layout)) return E_OUTOFMEMORY;
    auto *layout = new HeadlessInputLayout(this);
    for (UINT i = 0; i < element_count; ++i) {
        D3D11_INPUT_ELEMENT_DESC element = elements[i];
        layout->semantics.push_back(element.SemanticName ? element.SemanticName : "");
        element.SemanticName = nullptr; // the text is kept in `semantics`
        std::vector<u8> bytes = bytes_of(element);
        layout->description.insert(layout->description.end(), bytes.begin(), bytes.end());
    }
    const u8 *code = static_cast<const u8 *>(bytecode);
    layout->bytecode.assign(code, code + length);
    register_object(layout);
    *out_layout = layout;
    return S_OK;
}

// The four state creators differ only in their interface, description type and ObjectKind.
HRESULT HeadlessDevice::CreateBlendState(const D3D11_BLEND_DESC *desc, ID3D11BlendState **out_state)
{
    return make_state<HeadlessState<ID3D11BlendState, D3D11_BLEND_DESC>>(ObjectKind::blend_state, desc, out_state);
}
HRESULT HeadlessDevice::CreateDepthStencilState(const D3D11_DEPTH_STENCIL_DESC *desc,
                                                ID3D11DepthStencilState **out_state)
{
    return make_state<HeadlessState<ID3D11DepthStencilState, D3D11_DEPTH_STENCIL_DESC>>(
        ObjectKind::depth_stencil_state, desc, out_state);
}
HRESULT HeadlessDevice::CreateRasterizerState(const D3D11_RASTERIZER_DESC *desc, ID3D11RasterizerState **out_state)
{
    return make_state<HeadlessState<ID3D11RasterizerState, D3D11_RASTERIZER_DESC>>(ObjectKind::rasterizer_state,
                                                                                   desc, out_state);
}
HRESULT HeadlessDevice::CreateSamplerState(const D3D11_SAMPLER_DESC *desc, ID3D11SamplerState **out_state)
{
    return make_state<HeadlessState<ID3D11SamplerState, D3D11_SAMPLER_DESC>>(ObjectKind::sampler_state, desc,
                                                                             out_state);
}

// ---- Resources -----------------------------------------------------------------------

template <class Interface> void Child<Interface>::GetDevice(ID3D11Device **out_device)
{
    // Like the other getters, it adds a reference the caller must Release. A child with no device
    // hands out null.
    if (!out_device) return;
    *out_device = this->device;
    if (this->device) this->device->AddRef();
}
// GetDevice is defined in this file, so every Child interface used elsewhere must be instantiated
// here, or the link fails.
template class Child<ID3D11Buffer>;
template class Child<ID3D11Texture2D>;
template class Child<ID3D11ShaderResourceView>;
template class Child<ID3D11RenderTargetView>;
template class Child<ID3D11DepthStencilView>;
template class Child<ID3D11UnorderedAccessView>;
template class Child<ID3D11RasterizerState>;
template class Child<ID3D11DepthStencilState>;
template class Child<ID3D11BlendState>;
template class Child<ID3D11SamplerState>;
template class Child<ID3D11VertexShader>;
template class Child<ID3D11HullShader>;
template class Child<ID3D11DomainShader>;
template class Child<ID3D11GeometryShader>;
template class Child<ID3D11PixelShader>;
template class Child<ID3D11ComputeShader>;
template class Child<ID3D11InputLayout>;
template class Child<ID3D11CommandList>;
template class Child<ID3D11DeviceContext>;

// A buffer is a single subresource of ByteWidth bytes, one row wide. The structure stride is
// recorded only with D3D11_RESOURCE_MISC_BUFFER_STRUCTURED. A null device counts as keeping bytes.
HeadlessBuffer::HeadlessBuffer(HeadlessDevice *device, const D3D11_BUFFER_DESC &desc)
    : Child(ObjectKind::buffer, device), desc(desc)
{
    description = bytes_of(desc);
    data.is_buffer = true;
    data.usage = desc.Usage;
    data.bind_flags = desc.BindFlags;
    data.cpu_access = desc.CPUAccessFlags;
    if (desc.MiscFlags & D3D11_RESOURCE_MISC_BUFFER_STRUCTURED) data.structure_stride = desc.StructureByteStride;
    ResourceData::Subresource sub;
    sub.width = desc.ByteWidth;
    sub.row_pitch = desc.ByteWidth;
    if (device_keeps_texels(device)) {
        sub.bytes.assign(desc.ByteWidth, 0);
        count_storage(i64(sub.bytes.size()));
    }
    data.subresources.push_back(std::move(sub));
}
void HeadlessBuffer::GetType(D3D11_RESOURCE_DIMENSION *out_dimension)
{
    if (out_dimension) *out_dimension = D3D11_RESOURCE_DIMENSION_BUFFER;
}
void HeadlessBuffer::GetDesc(D3D11_BUFFER_DESC *out_desc)
{
    if (out_desc) *out_desc = desc;
}
void *HeadlessBuffer::find_interface(REFIID riid)
{
    if (riid == IID_ID3D11Buffer || riid == IID_ID3D11Resource) return self();
    return ObjectBase::find_interface(riid);
}
// The bytes are freed under bytes_mutex, so a concurrent headless_resource_bytes copy never reads
// freed storage. Swapping with an empty vector gives the memory back, where clear() would keep the
// capacity. The counter drops by exactly what was counted, which is 0 with keep_texels off.
void HeadlessBuffer::on_final_release()
{
    std::lock_guard lock(data.bytes_mutex);
    for (auto &sub : data.subresources) {
        count_storage(-i64(sub.bytes.size()));
        std::vector<u8>().swap(sub.bytes);
    }
}

// MipLevels 0 is resolved to the full chain in the stored description, so GetDesc reports the real
// count. `description` is taken from the parameter, so it keeps the caller's 0.
HeadlessTexture2D::HeadlessTexture2D(HeadlessDevice *device, const D3D11_TEXTURE2D_DESC &desc)
    : Child(ObjectKind::texture2d, device), desc(desc)
{
    if (this->desc.MipLevels == 0) this->desc.MipLevels = full_mip_count(desc.Width, desc.Height);
    description = bytes_of(desc);
    data.usage = desc.Usage;
    data.bind_flags = desc.BindFlags;
    data.cpu_access = desc.CPUAccessFlags;
    // A sample count of 0 is treated as 1.
    data.sample_count = desc.SampleDesc.Count ? desc.SampleDesc.Count : 1;
    data.is_cube = (desc.MiscFlags & D3D11_RESOURCE_MISC_TEXTURECUBE) != 0;
    init_resource(data, desc.Format, desc.Width, desc.Height, this->desc.MipLevels, desc.ArraySize,
                  device_keeps_texels(device));
}
void HeadlessTexture2D::GetType(D3D11_RESOURCE_DIMENSION *out_dimension)
{
    if (out_dimension) *out_dimension = D3D11_RESOURCE_DIMENSION_TEXTURE2D;
}
void HeadlessTexture2D::GetDesc(D3D11_TEXTURE2D_DESC *out_desc)
{
    if (out_desc) *out_desc = desc;
}
void *HeadlessTexture2D::find_interface(REFIID riid)
{
    if (riid == IID_ID3D11Texture2D || riid == IID_ID3D11Resource) return self();
    return ObjectBase::find_interface(riid);
}
void HeadlessTexture2D::on_final_release()
{
    std::lock_guard lock(data.bytes_mutex);
    for (auto &sub : data.subresources) {
        count_storage(-i64(sub.bytes.size()));
        std::vector<u8>().swap(sub.bytes);
    }
}

// A swap chain's back buffer is counted by begin_create but never failed by it. It starts at zero
// public references, so headless_live_count and headless_leaks do not list it while only the swap
// chain holds it.
HeadlessTexture2D *create_back_buffer(HeadlessDevice *device, const D3D11_TEXTURE2D_DESC &desc)
{
    begin_create(ObjectKind::texture2d);
    auto *texture = new HeadlessTexture2D(device, desc);
    texture->owned_by_swap_chain = true;
    texture->refs.store(0);
    register_object(texture);
    return texture;
}

// Any object that is not a buffer or 2D texture gives null.
ObjectBase *resource_object(ID3D11Resource *resource)
{
    ObjectBase *object = find_object(resource);
    if (!object || (object->kind != ObjectKind::buffer && object->kind != ObjectKind::texture2d)) return nullptr;
    return object;
}

// The static_cast is chosen by kind, so the record's kind must match its class.
ResourceData *resource_data_of(ObjectBase *object)
{
    if (!object) return nullptr;
    if (object->kind == ObjectKind::buffer) return &static_cast<HeadlessBuffer *>(object)->data;
    if (object->kind == ObjectKind::texture2d) return &static_cast<HeadlessTexture2D *>(object)->data;
    return nullptr;
}

ResourceData *resource_data(ID3D11Resource *resource) { return resource_data_of(find_object(resource)); }

// The caller gets the resource with a reference added.
template <class Interface, class Desc> void HeadlessView<Interface, Desc>::GetResource(ID3D11Resource **out_resource)
{
    if (!out_resource) return;
    *out_resource = static_cast<ID3D11Resource *>(this->range.resource->self());
    this->range.resource->add_ref();
}
// Returns the reference make_view took on the resource.
template <class Interface, class Desc> void HeadlessView<Interface, Desc>::on_final_release()
{
    range.resource->release();
}
// The view methods are defined here, so each view kind is instantiated explicitly.
template class HeadlessView<ID3D11ShaderResourceView, D3D11_SHADER_RESOURCE_VIEW_DESC>;
template class HeadlessView<ID3D11RenderTargetView, D3D11_RENDER_TARGET_VIEW_DESC>;
template class HeadlessView<ID3D11DepthStencilView, D3D11_DEPTH_STENCIL_VIEW_DESC>;
template class HeadlessView<ID3D11UnorderedAccessView, D3D11_UNORDERED_ACCESS_VIEW_DESC>;

// Null for anything that is not one of the four view kinds.
const ViewRange *view_range_of(ObjectBase *object)
{
    if (!object) return nullptr;
    switch (object->kind) {
    case ObjectKind::shader_resource_view: return &static_cast<HeadlessSrv *>(object)->range;
    case ObjectKind::render_target_view: return &static_cast<HeadlessRtv *>(object)->range;
    case ObjectKind::depth_stencil_view: return &static_cast<HeadlessDsv *>(object)->range;
    case ObjectKind::unordered_access_view: return &static_cast<HeadlessUav *>(object)->range;
    default: return nullptr;
    }
}

// Returns a copy taken under bytes_mutex. An unknown resource or an out-of-range subresource gives
// an empty vector, as does a resource made with keep_texels off.
std::vector<u8> headless_resource_bytes(ID3D11Resource *resource, UINT subresource)
{
    ResourceData *data = resource_data(resource);
    if (!data) return {};
    std::lock_guard lock(data->bytes_mutex);
    if (subresource >= data->subresources.size()) return {};
    return data->subresources[subresource].bytes;
}

// ---- Device ----------------------------------------------------------------------------

D3D_FEATURE_LEVEL device_feature_level(HeadlessDevice *device) { return device->level; }
bool device_journal_enabled(HeadlessDevice *device) { return device->journal; }
// A null device counts as keeping bytes.
bool device_keeps_texels(HeadlessDevice *device) { return !device || device->keep_texels; }
ID3D11Device *device_interface(HeadlessDevice *device) { return device; }
ObjectBase *device_object(HeadlessDevice *device) { return device; }

// A creation record is stored for every call, failed or not, before the result is returned. The
// checks run in order. A wrong SDK version, or an adapter with a driver type other than UNKNOWN,
// gives E_INVALIDARG. No adapter with none configured gives E_FAIL. Fault injection gives E_FAIL.
// Otherwise the first of the caller's levels at or below max_feature_level is granted. For
// example, max 10_1 with {11_0, 10_1, 10_0} grants 10_1, and a list with no level that low gives
// E_INVALIDARG.
HRESULT headless_create_device(IDXGIAdapter *adapter, D3D_DRIVER_TYPE driver_type, HMODULE, UINT flags,
                               const D3D_FEATURE_LEVEL *levels, UINT level_count, UINT sdk_version,
                               ID3D11Device **out_device, D3D_FEATURE_LEVEL *out_level,
                               ID3D11DeviceContext **out_context)
{
    if (out_device) *out_device = nullptr;
    if (out_context) *out_context = nullptr;
    static const D3D_FEATURE_LEVEL all_levels[] = {D3D_FEATURE_LEVEL_11_0, D3D_FEATURE_LEVEL_10_1,
                                                   D3D_FEATURE_LEVEL_10_0, D3D_FEATURE_LEVEL_9_3,
                                                   D3D_FEATURE_LEVEL_9_2, D3D_FEATURE_LEVEL_9_1};
    // Null `levels` means the six levels from 11_0 down to 9_1.
    if (!levels) {
        levels = all_levels;
        level_count = 6;
    }
    DeviceCreationRecord record;
    record.adapter = object_id(adapter);
    record.driver_type = driver_type;
    record.flags = flags;
    record.sdk_version = sdk_version;
    record.levels.assign(levels, levels + level_count);

    // A snapshot of the configuration; its journal and keep_texels settings are frozen into the
    // new device.
    HeadlessConfig config = current_config();
    record.result = S_OK;
    if (sdk_version != D3D11_SDK_VERSION || (adapter && driver_type != D3D_DRIVER_TYPE_UNKNOWN)) {
        record.result = E_INVALIDARG;
    } else if (!adapter && config.adapters.empty()) {
        record.result = E_FAIL;
    } else if (!begin_create(ObjectKind::device)) {
        record.result = E_FAIL;
    } else {
        UINT chosen = level_count;
        // The loop stops at the first match, because it also tests chosen == level_count.
        for (UINT i = 0; i < level_count && chosen == level_count; ++i)
            if (levels[i] <= config.max_feature_level) chosen = i;
        if (chosen == level_count) record.result = E_INVALIDARG;
        else record.granted = levels[chosen];
    }
    set_last_device_creation(record);
    if (FAILED(record.result)) return record.result;

    auto *device = new DeviceFront<HeadlessDevice>(record.granted, flags, config.journal, config.keep_texels);
    // The device's description bytes are its creation flags.
    device->description = bytes_of(flags);
    register_object(device);
    // The immediate context is counted but not failed by fault injection.
    begin_create(ObjectKind::immediate_context);
    // The device holds one reference on the immediate context, and out_context gets a second one
    // of its own.
    device->immediate = create_context(device, false);
    if (out_level) *out_level = record.granted;
    if (out_context) {
        device->immediate->AddRef();
        *out_context = device->immediate;
    }
    // Without out_device, the only reference is dropped straight away and on_final_release runs. A
    // context handed out through out_context keeps its own reference.
    if (out_device) *out_device = device;
    else device->Release();
    return S_OK;
}

} // namespace tallow::d3d11
