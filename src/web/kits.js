// A kit on the page: its port, its engine instance, where its last try got and its tries. Each kit
// runs on its own instance, so a slow or silent kit holds up none of the others.

import { TEngine } from "./engines.js";
import { TLink } from "./serial.js";

// The USB serial adapters that kits come with, by vendor and product id.
const Adapters = {
    "1a86:7523": "CH340",
    "1a86:5523": "CH341",
    "1a86:55d4": "CH9102",
    "0403:6001": "FTDI",
    "0403:6015": "FTDI",
    "10c4:ea60": "CP210x",
    "067b:2303": "PL2303",
};

function Hex4(value) {
    return value.toString(16).padStart(4, "0");
}

// "Kit 2 (CH340, USB 1a86:7523)", "Kit 3 (simulated Mega32, block mode)", "Kit 4".
export function PortLabel(port, number) {
    if (typeof port.description === "string")
        return `Kit ${number} (simulated ${port.description})`;
    const info = port.getInfo ? port.getInfo() : {};
    if (info.usbVendorId !== undefined) {
        const ids = `${Hex4(info.usbVendorId)}:${Hex4(info.usbProductId ?? 0)}`;
        const adapter = Adapters[ids];
        return `Kit ${number} (${adapter ? adapter + ", " : ""}USB ${ids})`;
    }
    if (info.bluetoothServiceClassId !== undefined)
        return `Kit ${number} (Bluetooth)`;
    return `Kit ${number}`;
}

export class TKit {
    constructor(port, number) {
        this.port = port;
        this.number = number;
        this.label = PortLabel(port, number);
        this.present = true;
        this.state = "waiting"; // running, done, failed
        this.run = null; // where the last try got: {line, percent, chip, mode, heard}
        this.result = null; // the last try's, as bellorin_run gives it
        this.seconds = null; // the last try's
        this.started = 0; // performance.now() at the start of the try under way
        this.tries = 0; // in this batch, and the ones before it that Retry failed goes on from
        this.batch = null;
        this.link = new TLink(port);
        this.engine = TEngine.Make(this.link, {
            state: (state) => this.moved(state),
            keepGoing: () => !!this.batch && this.batch.keepGoing(),
        });
        this.engine.catch(() => {});
    }

    moved(state) {
        this.run = state;
        if (this.batch)
            this.batch.changed(this);
    }

    // Flashes job.bytes, trying again after a failure that a try may mend, up to batch.retries
    // times. batch: {retrying, retries, keepGoing(), changed(kit), tried(kit, result)}.
    async flash(job, batch) {
        this.batch = batch;
        this.state = "running";
        this.run = null;
        this.result = null;
        if (!batch.retrying)
            this.tries = 0;
        if (typeof this.port.reset === "function")
            this.port.reset(); // a simulated kit: as its reset button, back into its bootloader
        try {
            const engine = await this.engine;
            for (let attempt = 1; ; ++attempt) {
                this.tries += 1;
                this.started = performance.now();
                batch.changed(this);
                const result = await engine.run(job.bytes, job, this.label, 1, this.tries);
                this.result = result;
                this.run = result.state;
                this.seconds = result.seconds;
                batch.tried(this, result);
                if (result.done || !result.mendable || attempt > batch.retries || !this.present ||
                    !batch.keepGoing())
                    break;
            }
            this.state = this.result.done ? "done" : "failed";
        } catch (error) {
            await this.link.close();
            this.state = "failed";
            this.result = {
                done: false,
                brief: "the page's engine failed",
                advice: "reload the page, and retry",
                reasons: [String(error && error.message ? error.message : error)],
            };
        }
        this.batch = null;
        batch.changed(this);
    }

    // Pulled out: a run under way goes on until its link finds the port gone, so that it ends as
    // unplugged, not as stopped.
    unplugged() {
        this.present = false;
    }

    // Back on its port: ready for the next batch, its last result kept for Retry failed.
    replugged() {
        this.present = true;
    }
}
