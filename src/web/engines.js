// The engine (engine.cpp in WebAssembly) as the page calls it: one instance per kit, so that each
// kit's run waits on its own, all of them from one compilation of engine.wasm.

import createEngine from "./engine.js";

let compiled = null;

// engine.wasm fetched and compiled once, for every instance.
function Compiled() {
    if (!compiled) {
        compiled = (async () => {
            const response = await fetch(new URL("engine.wasm", import.meta.url));
            if (!response.ok)
                throw new Error(`engine.wasm: ${response.status} ${response.statusText}`);
            return WebAssembly.compile(await response.arrayBuffer());
        })();
        compiled.catch(() => (compiled = null));
    }
    return compiled;
}

export class TEngine {
    constructor(module) {
        this.module = module;
    }

    // An instance over `link` (a TLink, or null for one that only checks files) that tells
    // `view` how its runs move: view.state(s) and view.keepGoing().
    static async Make(link, view) {
        const module = await Compiled();
        let failed;
        const failure = new Promise((resolve, reject) => (failed = reject));
        const made = createEngine({
            link,
            view,
            instantiateWasm(imports, receive) {
                WebAssembly.instantiate(module, imports).then(
                    (instance) => receive(instance, module), failed);
                return {};
            },
        });
        return new TEngine(await Promise.race([made, failure]));
    }

    // The bytes into the instance's memory for one call; freed once it is over.
    async with(bytes, call) {
        const module = this.module;
        const at = module._malloc(Math.max(1, bytes.length));
        module.HEAPU8.set(bytes, at);
        try {
            return await call(at);
        } finally {
            module._free(at);
        }
    }

    // {ok, refusal, bytes, pages, pageSize, notes}; chip: -1 each kit's own, 0..2 Mega8..Mega32.
    check(bytes, chip, fileName) {
        return this.with(bytes, (at) => JSON.parse(this.module.ccall("bellorin_check", "string",
            ["number", "number", "number", "string"], [at, bytes.length, chip, fileName])));
    }

    // One try: {done, mendable, brief, reasons, advice, state, seconds, row}.
    run(bytes, { chip, fileName, sha256 }, device, arrival, number) {
        return this.with(bytes, async (at) => JSON.parse(await this.module.ccall("bellorin_run",
            "string",
            ["number", "number", "number", "string", "string", "string", "number", "number"],
            [at, bytes.length, chip, fileName, sha256, device, arrival, number], { async: true })));
    }

    reportHeader() {
        return this.module.ccall("bellorin_report_header", "string", [], []);
    }
}
