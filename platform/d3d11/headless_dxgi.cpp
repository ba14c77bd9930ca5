// Headless DXGI: a factory over the configured adapters and outputs, and swap chains whose
// back buffer is a texture of the device that made them.
#include "platform/d3d11/headless_internal.h"

#include "foundation/strings/utf.h"

#include <cstring>

namespace tallow::d3d11 {
namespace {

/// EnumAdapters and EnumOutputs: a new object over the configured entry at `index`, or
/// DXGI_ERROR_NOT_FOUND past the last.
template <class ObjectType, class Config, class Interface>
HRESULT enumerate(const std::vector<Config> &configs, UINT index, Interface **out_object)
{
    // The output pointer is checked before the index and cleared before it, so a caller probing
    // past the end still gets null back.
    if (!out_object) return E_INVALIDARG;
    *out_object = nullptr;
    // With two configured entries, index 2 returns DXGI_ERROR_NOT_FOUND with a null result, which
    // ends the usual enumeration loop.
    if (index >= configs.size()) return DXGI_ERROR_NOT_FOUND;
    // Each call makes a new object over a copy of the entry, so enumerating the same index twice
    // gives two objects with distinct ids.
    auto *object = new ObjectType(configs[index]);
    // Registration comes before the pointer is handed out, so find_object already resolves the
    // returned address.
    register_object(object);
    *out_object = object;
    return S_OK;
}

class HeadlessOutputObject final : public Object<IDXGIOutput> {
public:
    explicit HeadlessOutputObject(const HeadlessOutput &config) : Object(ObjectKind::output, nullptr), config(config) {}

    void *find_interface(REFIID riid) override
    {
        return riid == IID_IDXGIOutput ? self() : ObjectBase::find_interface(riid);
    }

    HRESULT GetDesc(DXGI_OUTPUT_DESC *out_desc) override
    {
        if (!out_desc) return E_INVALIDARG;
        std::memset(out_desc, 0, sizeof *out_desc);
        // DeviceName holds 32 wide characters; the memset above leaves whatever the conversion
        // does not write zeroed.
        utf8_to_utf16(config.name.c_str(), out_desc->DeviceName, 32);
        out_desc->DesktopCoordinates = config.desktop;
        out_desc->AttachedToDesktop = TRUE;
        out_desc->Rotation = DXGI_MODE_ROTATION_IDENTITY;
        return S_OK;
    }

    // The count-then-fill protocol: a null array asks only for the total. Otherwise min(*io_count,
    // total) modes are copied; with five modes and a count of 3, three are written, *io_count
    // becomes 3 and the result is DXGI_ERROR_MORE_DATA. The flags argument is ignored and modes
    // are not filtered by format.
    HRESULT GetDisplayModeList(DXGI_FORMAT format, UINT, UINT *io_count, DXGI_MODE_DESC *out_modes) override
    {
        if (!io_count) return E_INVALIDARG;
        u32 total = static_cast<u32>(config.modes.size());
        if (!out_modes) {
            *io_count = total;
            return S_OK;
        }
        u32 filled = *io_count < total ? *io_count : total;
        for (u32 i = 0; i < filled; ++i) {
            out_modes[i] = config.modes[i];
            // Every configured mode is reported in the requested format, whatever format it was
            // configured with.
            out_modes[i].Format = format;
        }
        *io_count = filled;
        return filled < total ? DXGI_ERROR_MORE_DATA : S_OK;
    }

    HeadlessOutput config;
};

class HeadlessAdapterObject final : public Object<IDXGIAdapter> {
public:
    explicit HeadlessAdapterObject(const HeadlessAdapter &config) : Object(ObjectKind::adapter, nullptr), config(config) {}

    void *find_interface(REFIID riid) override
    {
        return riid == IID_IDXGIAdapter ? self() : ObjectBase::find_interface(riid);
    }

    HRESULT EnumOutputs(UINT output, IDXGIOutput **out_output) override
    {
        return enumerate<HeadlessOutputObject>(config.outputs, output, out_output);
    }

    HRESULT GetDesc(DXGI_ADAPTER_DESC *out_desc) override
    {
        if (!out_desc) return E_INVALIDARG;
        // The injected failure returns before the memset, so the caller's struct is left as it
        // was.
        if (config.fail_get_desc) return E_FAIL;
        std::memset(out_desc, 0, sizeof *out_desc);
        utf8_to_utf16(config.name.c_str(), out_desc->Description, 128);
        // The LUID low part is the object id and the high part stays zero, so two objects over the
        // same adapter entry report different LUIDs.
        out_desc->AdapterLuid.LowPart = static_cast<u32>(id);
        return S_OK;
    }

    HeadlessAdapter config;
};

// The mutex guards the record, the back buffer pointer and the full-screen output together.
struct SwapChainState {
    std::mutex mutex;
    SwapChainRecord record;
    HeadlessTexture2D *back_buffer = nullptr;
    IDXGIOutput *fullscreen_output = nullptr; // one reference held while full screen
};

class HeadlessSwapChain : public Object<IDXGISwapChain> {
public:
    // Full screen is taken from the description, but no output is held yet, so GetFullscreenState
    // reports full screen with a null target until SetFullscreenState names one.
    HeadlessSwapChain(HeadlessDevice *device, const DXGI_SWAP_CHAIN_DESC &desc) : Object(ObjectKind::swap_chain, device)
    {
        state.record.desc = desc;
        state.record.fullscreen = !desc.Windowed;
        make_back_buffer();
    }

    void *find_interface(REFIID riid) override
    {
        return riid == IID_IDXGISwapChain ? self() : ObjectBase::find_interface(riid);
    }

    // Called from the constructor and from ResizeBuffers under the mutex. It builds a single-mip,
    // single-slice default texture, mapping only the shader-input and render-target usage bits to
    // bind flags.
    void make_back_buffer()
    {
        const DXGI_SWAP_CHAIN_DESC &desc = state.record.desc;
        D3D11_TEXTURE2D_DESC texture{};
        texture.Width = desc.BufferDesc.Width;
        texture.Height = desc.BufferDesc.Height;
        texture.MipLevels = 1;
        texture.ArraySize = 1;
        texture.Format = desc.BufferDesc.Format;
        texture.SampleDesc = desc.SampleDesc;
        texture.Usage = D3D11_USAGE_DEFAULT;
        if (desc.BufferUsage & DXGI_USAGE_SHADER_INPUT) texture.BindFlags |= D3D11_BIND_SHADER_RESOURCE;
        if (desc.BufferUsage & DXGI_USAGE_RENDER_TARGET_OUTPUT) texture.BindFlags |= D3D11_BIND_RENDER_TARGET;
        // The record keeps the back buffer by id, so after a resize it names the new texture.
        state.back_buffer = create_back_buffer(device, texture);
        state.record.back_buffer = state.back_buffer->id;
    }

    HRESULT Present(UINT sync_interval, UINT) override
    {
        std::lock_guard lock(state.mutex);
        // Present does no pixel work: it counts calls and keeps every sync interval in order; the
        // flags are ignored.
        ++state.record.present_count;
        state.record.sync_intervals.push_back(sync_interval);
        return S_OK;
    }

    HRESULT GetBuffer(UINT buffer, REFIID riid, void **out_surface) override
    {
        if (!out_surface) return E_INVALIDARG;
        *out_surface = nullptr;
        // Only buffer 0 exists, whatever BufferCount says.
        if (buffer != 0) return DXGI_ERROR_INVALID_CALL;
        std::lock_guard lock(state.mutex);
        // QueryInterface adds an engine reference to the back buffer, which is what
        // back_buffer_references counts; an interface the texture lacks gives E_NOINTERFACE.
        return state.back_buffer->QueryInterface(riid, out_surface);
    }

    HRESULT SetFullscreenState(BOOL fullscreen, IDXGIOutput *target) override
    {
        std::lock_guard lock(state.mutex);
        // The previously held output is released first; a reference is then taken on the target
        // only when entering full screen, so leaving it holds no output.
        if (state.fullscreen_output) state.fullscreen_output->Release();
        state.fullscreen_output = fullscreen ? target : nullptr;
        if (state.fullscreen_output) state.fullscreen_output->AddRef();
        state.record.fullscreen = fullscreen != FALSE;
        // The target's id is recorded even when leaving full screen.
        state.record.fullscreen_output = object_id(target);
        // Windowed is kept the inverse of full screen so GetDesc matches the mode.
        state.record.desc.Windowed = fullscreen ? FALSE : TRUE;
        return S_OK;
    }

    HRESULT GetFullscreenState(BOOL *out_fullscreen, IDXGIOutput **out_target) override
    {
        std::lock_guard lock(state.mutex);
        if (out_fullscreen) *out_fullscreen = state.record.fullscreen ? TRUE : FALSE;
        if (out_target) {
            *out_target = state.record.fullscreen ? state.fullscreen_output : nullptr;
            if (*out_target) (*out_target)->AddRef();
        }
        return S_OK;
    }

    HRESULT GetDesc(DXGI_SWAP_CHAIN_DESC *out_desc) override
    {
        if (!out_desc) return E_INVALIDARG;
        std::lock_guard lock(state.mutex);
        *out_desc = state.record.desc;
        return S_OK;
    }

    /// The swap chain's own hold on its back buffer is not counted in refs.
    long back_buffer_references()
    {
        std::lock_guard lock(state.mutex);
        return state.back_buffer->refs.load();
    }

    // A zero count or UNKNOWN format keeps the previous value. A zero width or height takes the
    // window's client size, or 0 without a window; for example, width 0 on an 800x600 window gives
    // 800. The flags are replaced outright.
    HRESULT ResizeBuffers(UINT buffer_count, UINT width, UINT height, DXGI_FORMAT format, UINT flags) override
    {
        std::lock_guard lock(state.mutex);
        DXGI_SWAP_CHAIN_DESC &desc = state.record.desc;
        if (buffer_count != 0) desc.BufferCount = buffer_count;
        HWND window = desc.OutputWindow;
        desc.BufferDesc.Width = width != 0 ? width : (window ? window->client_width : 0);
        desc.BufferDesc.Height = height != 0 ? height : (window ? window->client_height : 0);
        if (format != DXGI_FORMAT_UNKNOWN) desc.BufferDesc.Format = format;
        desc.Flags = flags;
        // The old back buffer has no references left (the front refused the call otherwise).
        let_go(state.back_buffer);
        // The new texture gets a new id, which the record now names.
        make_back_buffer();
        ++state.record.resize_buffers_calls;
        return S_OK;
    }

    HRESULT ResizeTarget(const DXGI_MODE_DESC *target) override
    {
        // A null mode is rejected before counting; nothing is resized, the call is only counted.
        if (!target) return E_INVALIDARG;
        std::lock_guard lock(state.mutex);
        ++state.record.resize_target_calls;
        return S_OK;
    }

    // Drops the full-screen output's reference and the back buffer; a back buffer the engine still
    // references outlives the chain.
    void on_final_release() override
    {
        std::lock_guard lock(state.mutex);
        if (state.fullscreen_output) state.fullscreen_output->Release();
        state.fullscreen_output = nullptr;
        let_go(state.back_buffer);
    }

    /// The chain lets go of a back buffer (resized away, or the chain released): one no
    /// longer referenced frees its bytes now and its record may go; one still referenced
    /// outlives the chain and does both at its own last release.
    static void let_go(HeadlessTexture2D *back_buffer)
    {
        // Clearing ownership first makes the texture's own last release free its bytes, since the
        // chain will no longer do it.
        back_buffer->owned_by_swap_chain = false;
        if (back_buffer->refs.load() > 0) return;
        // Unreferenced: the bytes are freed here, as the texture's last release would have done.
        back_buffer->on_final_release();
        // The exchange lets only one path drop the engine's hold; that drop may delete the
        // texture's record.
        if (!back_buffer->engine_hold_dropped.exchange(true)) back_buffer->drop();
    }

    SwapChainState state;
    Held factory;                                      // the creating factory, whose flags these are
    const std::atomic<UINT> *factory_flags = nullptr; // MakeWindowAssociation flags of the creating factory
};

class HeadlessFactory : public Object<IDXGIFactory> {
public:
    explicit HeadlessFactory(const HeadlessConfig &config) : Object(ObjectKind::factory, nullptr), config(config) {}

    void *find_interface(REFIID riid) override
    {
        return riid == IID_IDXGIFactory ? self() : ObjectBase::find_interface(riid);
    }

    HRESULT EnumAdapters(UINT adapter, IDXGIAdapter **out_adapter) override
    {
        return enumerate<HeadlessAdapterObject>(config.adapters, adapter, out_adapter);
    }

    // The window is ignored; the last flags set win for every chain of this factory, which reads
    // them through a pointer.
    HRESULT MakeWindowAssociation(HWND, UINT flags) override
    {
        associated_flags = flags;
        return S_OK;
    }

    // True only for a device registered in this backend; a foreign pointer or another kind of
    // object gives false.
    bool owns_device(IUnknown *device)
    {
        ObjectBase *object = find_object(device);
        return object && object->kind == ObjectKind::device;
    }

    HRESULT CreateSwapChain(IUnknown *device, DXGI_SWAP_CHAIN_DESC *desc, IDXGISwapChain **out_swap_chain) override
    {
        ObjectBase *device_object = find_object(device); // the front has checked it is a device of ours
        // Fault injection is consulted before anything is allocated.
        if (!begin_create(ObjectKind::swap_chain)) return E_FAIL;
        // The caller's description is copied so the window-size fill-in below does not write to
        // it.
        DXGI_SWAP_CHAIN_DESC copy = *desc;
        if (copy.OutputWindow) {
            if (copy.BufferDesc.Width == 0) copy.BufferDesc.Width = copy.OutputWindow->client_width;
            if (copy.BufferDesc.Height == 0) copy.BufferDesc.Height = copy.OutputWindow->client_height;
        }
        auto *object = new SwapChainFront<HeadlessSwapChain>(device_object->device, copy);
        // The stored description is the caller's original, zero sizes included, not the filled
        // copy.
        object->description = bytes_of(*desc);
        // Assigning to the Held takes a hold on the factory, which keeps factory_flags pointing at
        // live memory for as long as the chain's record lasts.
        object->factory = static_cast<ObjectBase *>(this);
        object->factory_flags = &associated_flags;
        register_object(object);
        *out_swap_chain = object;
        return S_OK;
    }

    HeadlessConfig config;
    std::atomic<UINT> associated_flags{0};
};

} // namespace

HRESULT headless_create_factory(REFIID riid, void **out_factory)
{
    if (!out_factory) return E_INVALIDARG;
    *out_factory = nullptr;
    // Only IID_IDXGIFactory is accepted, checked before fault injection counts a creation.
    if (!(riid == IID_IDXGIFactory)) return E_NOINTERFACE;
    if (!begin_create(ObjectKind::factory)) return E_FAIL;
    // The factory keeps a copy of the configuration current at creation; later changes do not
    // reach it.
    auto *factory = new FactoryFront<HeadlessFactory>(current_config());
    register_object(factory);
    *out_factory = static_cast<IDXGIFactory *>(factory);
    return S_OK;
}

bool headless_swap_chain(IDXGISwapChain *swap_chain, SwapChainRecord &out_record)
{
    // False for null, a foreign pointer or any other kind of object.
    ObjectBase *object = find_object(swap_chain);
    if (!object || object->kind != ObjectKind::swap_chain) return false;
    auto *chain = static_cast<HeadlessSwapChain *>(object);
    std::lock_guard lock(chain->state.mutex);
    out_record = chain->state.record;
    // The flags are read at query time, so a MakeWindowAssociation made after the chain was
    // created still shows.
    out_record.associated_window_flags = chain->factory_flags ? chain->factory_flags->load() : 0;
    return true;
}

} // namespace tallow::d3d11
