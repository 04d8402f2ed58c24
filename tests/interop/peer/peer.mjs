if (typeof Promise.withResolvers !== "function") { Promise.withResolvers = function () { let resolve, reject; const promise = new this((res, rej) => { resolve = res; reject = rej; }); return { promise, resolve, reject }; }; }
// A second Matrix client for the interop tests: matrix-js-sdk with its Rust crypto, one device per
// process, driven by JSON lines on stdin. Every request is {"id": n, "cmd": "...", ...arguments};
// every answer is one line {"id": n, "ok": true, ...result} or {"id": n, "ok": false, "error": "..."}.
// stdout carries nothing but answers: the SDK's own logging goes to stderr. The process ends when
// stdin closes, so a crashed driver never leaves it running.
//
// The polyfill above has to run before the SDK is loaded (Node 20 lacks Promise.withResolvers),
// hence the dynamic imports below.

import { createInterface } from "node:readline";
import nodeCrypto from "node:crypto";

const writeAnswer = (obj) => process.stdout.write(JSON.stringify(obj) + "\n");
const verbose = process.env.PEER_LOG_LEVEL === "debug" || process.env.PEER_LOG_LEVEL === "trace";
for (const level of ["log", "info", "debug", "trace", "warn", "error"]) {
    const quiet = !verbose && (level === "debug" || level === "trace");
    console[level] = quiet ? () => {} : (...args) => process.stderr.write(args.map(String).join(" ") + "\n");
}

const sdk = await import("matrix-js-sdk");
const cryptoApi = await import("matrix-js-sdk/lib/crypto-api/index.js");
const { logger } = await import("matrix-js-sdk/lib/logger.js");
logger.setLevel(process.env.PEER_LOG_LEVEL || "warn");

const DEFAULT_TIMEOUT_MS = 20000;

// The tests run on one machine: nothing but 127.0.0.0/8 is ever contacted (no name lookups either).
function isLoopbackUrl(raw) {
    let url;
    try {
        url = new URL(raw);
    } catch {
        return false;
    }
    if (url.protocol !== "http:" && url.protocol !== "https:") return false;
    return /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(url.hostname);
}

// The SDK hands over several to-device messages at once (a verification's MAC and its done) and
// sends them in parallel, so they may reach the server, and the other device, in either order; a
// done that arrives before its MAC leaves the other side's verification unfinished. One at a time,
// in the order the SDK made them, they arrive as it meant them to.
let toDeviceQueue = Promise.resolve();

const loopbackFetch = (input, init) => {
    const target = typeof input === "string" ? input : input instanceof URL ? input.href : input.url;
    if (!isLoopbackUrl(target)) {
        return Promise.reject(new Error("refused a request outside 127.0.0.0/8"));
    }
    const send = () =>
        fetch(input, init).catch((err) => {
            const cause = err?.cause;
            process.stderr.write(`request to ${new URL(target).pathname} failed: ${err?.message} ${cause?.code ?? ""} ${cause?.message ?? ""}\n`);
            throw err;
        });
    const method = String(init?.method ?? (input instanceof Request ? input.method : "GET")).toUpperCase();
    if (method === "PUT" && new URL(target).pathname.includes("/sendToDevice/")) {
        const result = toDeviceQueue.then(send);
        toDeviceQueue = result.catch(() => {});
        return result;
    }
    return send();
};

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls `probe` until it returns something other than undefined/false; fails after the timeout with
// `what` and, when given, the latest diagnosis.
async function waitFor(what, probe, timeoutMs = DEFAULT_TIMEOUT_MS, diagnose = null, intervalMs = 50) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
        const value = await probe();
        if (value !== undefined && value !== false && value !== null) return value;
        if (Date.now() >= deadline) {
            const detail = diagnose ? await diagnose() : "";
            throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}${detail ? ` (${detail})` : ""}`);
        }
        await sleep(intervalMs);
    }
}

function withTimeout(what, promise, timeoutMs) {
    let timer;
    const timeout = new Promise((_, reject) => {
        timer = setTimeout(() => reject(new Error(`timed out after ${timeoutMs} ms waiting for ${what}`)), timeoutMs);
    });
    return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

function required(args, name) {
    const value = args[name];
    if (value === undefined || value === null || value === "") throw new Error(`missing argument "${name}"`);
    return value;
}

// ---- session state (one device per process) ----

const state = {
    client: null,
    password: null,
    uiaSteps: 0,
    // Secret storage keys this device knows, by key id.
    secretStorageKeys: new Map(),
    incomingRequests: [],
    request: null,
    verifier: null,
    verifyDone: null,
    sas: null,
};

function client() {
    if (!state.client) throw new Error("not signed in: send login or register first");
    return state.client;
}

function crypto() {
    return client().getCrypto();
}

async function startSession(baseUrl, login, password) {
    if (state.client) throw new Error("this peer already has a session");
    const mx = sdk.createClient({
        baseUrl,
        userId: login.user_id,
        deviceId: login.device_id,
        accessToken: login.access_token,
        fetchFn: loopbackFetch,
        cryptoCallbacks: {
            getSecretStorageKey: async ({ keys }) => {
                for (const keyId of Object.keys(keys)) {
                    const key = state.secretStorageKeys.get(keyId);
                    if (key) return [keyId, key];
                }
                return null;
            },
            cacheSecretStorageKey: (keyId, _info, key) => {
                state.secretStorageKeys.set(keyId, key);
            },
        },
    });
    await mx.initRustCrypto({ useIndexedDB: false });
    mx.on(cryptoApi.CryptoEvent.VerificationRequestReceived, (request) => {
        state.incomingRequests.push(request);
    });
    state.client = mx;
    state.password = password;
    const prepared = new Promise((resolve, reject) => {
        const onSync = (syncState, _prev, data) => {
            if (syncState === "PREPARED" || syncState === "SYNCING") {
                mx.off(sdk.ClientEvent.Sync, onSync);
                resolve();
            } else if (syncState === "ERROR") {
                mx.off(sdk.ClientEvent.Sync, onSync);
                reject(new Error(`first sync failed: ${data?.error?.message ?? "unknown error"}`));
            }
        };
        mx.on(sdk.ClientEvent.Sync, onSync);
    });
    await mx.startClient({ initialSyncLimit: 50 });
    await withTimeout("the first sync", prepared, DEFAULT_TIMEOUT_MS);
    return { user_id: login.user_id, device_id: login.device_id };
}

function checkedBaseUrl(args) {
    const baseUrl = required(args, "base_url");
    if (!isLoopbackUrl(baseUrl)) throw new Error("base_url must be an http(s) URL on 127.0.0.0/8");
    return baseUrl.replace(/\/+$/, "");
}

// ---- rooms and messages ----

async function waitForRoom(roomId, membership, timeoutMs) {
    return waitFor(`room ${roomId} with membership ${membership}`, () => {
        const room = client().getRoom(roomId);
        return room && room.getMyMembership() === membership ? room : undefined;
    }, timeoutMs);
}

function describeEvent(event) {
    return {
        event_id: event.getId(),
        sender: event.getSender(),
        type: event.getType(),
        body: event.getContent()?.body,
        encrypted: event.isEncrypted(),
    };
}

function findMessage(room, args) {
    for (const event of room.getLiveTimeline().getEvents()) {
        if (event.getType() !== "m.room.message") continue;
        if (args.body !== undefined && event.getContent()?.body !== args.body) continue;
        if (args.sender !== undefined && event.getSender() !== args.sender) continue;
        if (args.require_encrypted && !event.isEncrypted()) continue;
        return event;
    }
    return undefined;
}

// Reads a dotted path ("m.relates_to.event_id") in an event's wire content.
function contentAt(content, path) {
    let cur = content;
    for (const part of path.split("|")) {
        if (cur === null || typeof cur !== "object" || !Object.hasOwn(cur, part)) return undefined;
        cur = cur[part];
    }
    return cur;
}

function findEvent(room, args) {
    for (const event of room.getLiveTimeline().getEvents()) {
        if (args.type !== undefined && event.getType() !== args.type) continue;
        if (args.sender !== undefined && event.getSender() !== args.sender) continue;
        const content = event.getOriginalContent();
        const match = args.content_match ?? {};
        if (Object.keys(match).some((path) => JSON.stringify(contentAt(content, path)) !== JSON.stringify(match[path])))
            continue;
        return event;
    }
    return undefined;
}

function undecryptable(room) {
    return room
        .getLiveTimeline()
        .getEvents()
        .filter((event) => event.isDecryptionFailure())
        .map((event) => `${event.getId()} from ${event.getSender()}: ${event.decryptionFailureReason ?? "undecryptable"}`)
        .join("; ");
}

// The server's current key backup as the server answers now (the SDK's own copy is cached).
async function serverBackupInfo() {
    try {
        return await client().http.authedRequest(sdk.Method.Get, "/room_keys/version", undefined, undefined, {
            prefix: sdk.ClientPrefix.V3,
        });
    } catch (err) {
        if (err?.errcode === "M_NOT_FOUND") return null;
        throw err;
    }
}

async function waitForDevice(userId, deviceId, timeoutMs) {
    await waitFor(`device ${deviceId} of ${userId} to be known`, async () => {
        const devices = await crypto().getUserDeviceInfo([userId], true);
        return devices.get(userId)?.has(deviceId);
    }, timeoutMs);
}

// ---- verification ----

function currentRequest() {
    if (!state.request) throw new Error("no verification in progress");
    return state.request;
}

function adoptRequest(request) {
    state.request = request;
    state.verifier = null;
    state.verifyDone = null;
    state.sas = null;
}

// Makes sure the SAS exchange runs on our side and returns the shown emoji and numbers.
async function ensureSas(timeoutMs) {
    const request = currentRequest();
    const verifier = await waitFor("the other side to start SAS", () => {
        if (request.phase === cryptoApi.VerificationPhase.Cancelled) {
            throw new Error(`verification cancelled: ${request.cancellationCode ?? "no code"}`);
        }
        return request.verifier;
    }, timeoutMs);
    if (state.verifier !== verifier) {
        state.verifier = verifier;
        state.sas = null;
        verifier.on(cryptoApi.VerifierEvent.ShowSas, (sas) => {
            state.sas = sas;
        });
        // verify() settles only when the whole exchange ends; keep it for confirm_sas.
        state.verifyDone = verifier.verify();
        state.verifyDone.catch(() => {});
    }
    return waitFor("the SAS to be shown", () => {
        if (verifier.hasBeenCancelled) throw new Error(`verification cancelled: ${request.cancellationCode ?? "no code"}`);
        return state.sas ?? verifier.getShowSasCallbacks() ?? undefined;
    }, timeoutMs);
}

function sasAnswer(sas) {
    return {
        emoji: (sas.sas.emoji ?? []).map(([symbol, name]) => ({ symbol, name })),
        decimal: sas.sas.decimal ?? [],
    };
}

async function deviceStatus(userId, deviceId) {
    const status = await crypto().getDeviceVerificationStatus(userId, deviceId);
    if (!status) return { known: false, verified: false, cross_signing_verified: false, locally_verified: false };
    return {
        known: true,
        verified: status.isVerified(),
        cross_signing_verified: status.crossSigningVerified,
        locally_verified: status.localVerified,
    };
}

// ---- commands ----

const commands = {
    async register(args) {
        const baseUrl = checkedBaseUrl(args);
        const password = required(args, "password");
        const anon = sdk.createClient({ baseUrl, fetchFn: loopbackFetch });
        const body = { username: required(args, "username"), password, auth: { type: "m.login.dummy" } };
        if (args.device_id) body.device_id = args.device_id;
        const res = await anon.registerRequest(body);
        return startSession(baseUrl, res, password);
    },

    async login(args) {
        const baseUrl = checkedBaseUrl(args);
        const password = required(args, "password");
        const anon = sdk.createClient({ baseUrl, fetchFn: loopbackFetch });
        const body = {
            type: "m.login.password",
            identifier: { type: "m.id.user", user: required(args, "user") },
            password,
        };
        if (args.device_id) body.device_id = args.device_id;
        const res = await anon.loginRequest(body);
        return startSession(baseUrl, res, password);
    },

    async whoami() {
        const mx = client();
        return { user_id: mx.getUserId(), device_id: mx.getDeviceId() };
    },

    async create_room(args) {
        const options = { preset: "private_chat", invite: args.invite ?? [] };
        if (args.name) options.name = args.name;
        if (args.encrypted !== false) {
            options.initial_state = [
                { type: "m.room.encryption", state_key: "", content: { algorithm: "m.megolm.v1.aes-sha2" } },
            ];
        }
        const { room_id } = await client().createRoom(options);
        await waitForRoom(room_id, "join", args.timeout_ms ?? DEFAULT_TIMEOUT_MS);
        return { room_id };
    },

    async invite(args) {
        await client().invite(required(args, "room_id"), required(args, "user_id"));
        return {};
    },

    async join(args) {
        const roomId = required(args, "room_id");
        const timeoutMs = args.timeout_ms ?? DEFAULT_TIMEOUT_MS;
        // Wait for the invite to arrive by sync first, as a user would see it before joining.
        await waitForRoom(roomId, "invite", timeoutMs);
        await client().joinRoom(roomId);
        await waitForRoom(roomId, "join", timeoutMs);
        return { room_id: roomId };
    },

    async wait_member(args) {
        const roomId = required(args, "room_id");
        const userId = required(args, "user_id");
        const membership = args.membership ?? "join";
        await waitFor(`${userId} to have membership ${membership} in ${roomId}`, () => {
            const member = client().getRoom(roomId)?.getMember(userId);
            return member && member.membership === membership;
        }, args.timeout_ms ?? DEFAULT_TIMEOUT_MS);
        return {};
    },

    // Waits until this device's crypto knows the other device (device lists follow the server's
    // device_lists changes).
    async wait_device(args) {
        await waitForDevice(required(args, "user_id"), required(args, "device_id"), args.timeout_ms ?? DEFAULT_TIMEOUT_MS);
        return {};
    },

    async send(args) {
        const roomId = required(args, "room_id");
        await waitForRoom(roomId, "join", args.timeout_ms ?? DEFAULT_TIMEOUT_MS);
        const res = await client().sendMessage(roomId, { msgtype: "m.text", body: required(args, "body") });
        return { event_id: res.event_id };
    },

    // An encrypted attachment (AES-256-CTR, SHA-256 over the ciphertext) uploaded and sent as m.file.
    async send_file(args) {
        const roomId = required(args, "room_id");
        await waitForRoom(roomId, "join", args.timeout_ms ?? DEFAULT_TIMEOUT_MS);
        const data = Buffer.from(required(args, "data_base64"), "base64");
        const key = nodeCrypto.randomBytes(32);
        const iv = Buffer.concat([nodeCrypto.randomBytes(8), Buffer.alloc(8)]);
        const cipher = nodeCrypto.createCipheriv("aes-256-ctr", key, iv);
        const ciphertext = Buffer.concat([cipher.update(data), cipher.final()]);
        const unpadded = (b) => b.toString("base64").replace(/=+$/, "");
        const upload = await client().uploadContent(ciphertext, { type: "application/octet-stream", includeFilename: false });
        const file = {
            v: "v2",
            url: upload.content_uri,
            key: { kty: "oct", key_ops: ["encrypt", "decrypt"], alg: "A256CTR", k: key.toString("base64url"), ext: true },
            iv: unpadded(iv),
            hashes: { sha256: unpadded(nodeCrypto.createHash("sha256").update(ciphertext).digest()) },
        };
        const res = await client().sendMessage(roomId, { msgtype: "m.file", body: required(args, "body"), file });
        return { event_id: res.event_id };
    },

    // Downloads and decrypts the file of a message; a hash mismatch is an error.
    async expect_file(args) {
        const roomId = required(args, "room_id");
        const timeoutMs = args.timeout_ms ?? DEFAULT_TIMEOUT_MS;
        const room = await waitForRoom(roomId, "join", timeoutMs);
        const event = await waitFor(`a file ${JSON.stringify(args.body ?? "(any)")} in ${roomId}`,
            () => findMessage(room, args), timeoutMs, () => undecryptable(room));
        const file = event.getContent().file;
        if (!file?.url?.startsWith("mxc://")) throw new Error("expect_file: the message has no encrypted file");
        const [server, mediaId] = file.url.slice("mxc://".length).split("/");
        const res = await loopbackFetch(`${client().baseUrl}/_matrix/client/v1/media/download/${server}/${mediaId}`,
            { headers: { Authorization: `Bearer ${client().getAccessToken()}` } });
        if (!res.ok) throw new Error(`expect_file: download answered ${res.status}`);
        const ciphertext = Buffer.from(await res.arrayBuffer());
        const hash = nodeCrypto.createHash("sha256").update(ciphertext).digest("base64").replace(/=+$/, "");
        if (hash !== file.hashes?.sha256) throw new Error("expect_file: hash mismatch");
        const decipher = nodeCrypto.createDecipheriv("aes-256-ctr", Buffer.from(file.key.k, "base64url"),
            Buffer.from(file.iv, "base64"));
        const data = Buffer.concat([decipher.update(ciphertext), decipher.final()]);
        return { ...describeEvent(event), data_base64: data.toString("base64") };
    },

    async expect_message(args) {
        const roomId = required(args, "room_id");
        const timeoutMs = args.timeout_ms ?? DEFAULT_TIMEOUT_MS;
        const room = await waitForRoom(roomId, "join", timeoutMs);
        const event = await waitFor(
            `a message ${JSON.stringify(args.body ?? "(any)")} in ${roomId}`,
            () => findMessage(room, args),
            timeoutMs,
            () => undecryptable(room),
        );
        return describeEvent(event);
    },

    // Any event type and content, sent as given.
    async send_event(args) {
        const roomId = required(args, "room_id");
        await waitForRoom(roomId, "join", args.timeout_ms ?? DEFAULT_TIMEOUT_MS);
        const res = await client().sendEvent(roomId, required(args, "type"), required(args, "content"));
        return { event_id: res.event_id };
    },

    // An event of the room's timeline by type, sender and content values; content_match keys are
    // paths with "|" between members (member names hold dots).
    async expect_event(args) {
        const roomId = required(args, "room_id");
        const timeoutMs = args.timeout_ms ?? DEFAULT_TIMEOUT_MS;
        const room = await waitForRoom(roomId, "join", timeoutMs);
        const event = await waitFor(`an event ${JSON.stringify(args)} in ${roomId}`, () => findEvent(room, args), timeoutMs);
        return { event_id: event.getId(), sender: event.getSender(), type: event.getType(), content: event.getOriginalContent() };
    },

    async upload(args) {
        const bytes = Buffer.from(required(args, "base64"), "base64");
        const res = await client().uploadContent(bytes, { type: args.mime ?? "application/octet-stream", name: args.name });
        return { content_uri: res.content_uri };
    },

    // The bytes of an mxc:// URI through the authenticated media API, as base64.
    async download(args) {
        const mx = client();
        const url = mx.mxcUrlToHttp(required(args, "mxc"), undefined, undefined, undefined, false, true, true);
        const res = await loopbackFetch(url, { headers: { Authorization: `Bearer ${mx.getAccessToken()}` } });
        if (!res.ok) throw new Error(`download: HTTP ${res.status}`);
        return { base64: Buffer.from(await res.arrayBuffer()).toString("base64") };
    },

    async request_verification(args) {
        const mx = client();
        const userId = args.user_id ?? mx.getUserId();
        if (args.device_id) {
            // A device that signed in a moment ago may not be in our device list yet.
            await waitForDevice(userId, args.device_id, args.timeout_ms ?? DEFAULT_TIMEOUT_MS);
        }
        const request = args.device_id
            ? await crypto().requestDeviceVerification(userId, args.device_id)
            : await crypto().requestOwnUserVerification();
        adoptRequest(request);
        return { transaction_id: request.transactionId ?? null };
    },

    async accept_verification(args) {
        const timeoutMs = args.timeout_ms ?? DEFAULT_TIMEOUT_MS;
        const request = await waitFor("an incoming verification request", () => {
            const index = state.incomingRequests.findIndex(
                (r) =>
                    r.phase === cryptoApi.VerificationPhase.Requested &&
                    (args.user_id === undefined || r.otherUserId === args.user_id) &&
                    (args.device_id === undefined || r.otherDeviceId === args.device_id),
            );
            return index < 0 ? undefined : state.incomingRequests.splice(index, 1)[0];
        }, timeoutMs);
        adoptRequest(request);
        await request.accept();
        await waitFor("the request to be ready", () => request.phase >= cryptoApi.VerificationPhase.Ready, timeoutMs);
        return {
            transaction_id: request.transactionId ?? null,
            other_user_id: request.otherUserId,
            other_device_id: request.otherDeviceId ?? null,
        };
    },

    async start_sas(args) {
        const request = currentRequest();
        const timeoutMs = args.timeout_ms ?? DEFAULT_TIMEOUT_MS;
        await waitFor("the other side to accept the request", () => {
            if (request.phase === cryptoApi.VerificationPhase.Cancelled) {
                throw new Error(`verification cancelled: ${request.cancellationCode ?? "no code"}`);
            }
            return request.phase >= cryptoApi.VerificationPhase.Ready;
        }, timeoutMs);
        if (!request.verifier) await request.startVerification("m.sas.v1");
        return {};
    },

    async show_sas(args) {
        return sasAnswer(await ensureSas(args.timeout_ms ?? DEFAULT_TIMEOUT_MS));
    },

    // Confirms that the emoji match and waits until the exchange is done on our side.
    async confirm_sas(args) {
        const timeoutMs = args.timeout_ms ?? DEFAULT_TIMEOUT_MS;
        const sas = await ensureSas(timeoutMs);
        await sas.confirm();
        await withTimeout("the verification to finish", state.verifyDone, timeoutMs);
        const request = currentRequest();
        await waitFor("the request to be done", () => request.phase === cryptoApi.VerificationPhase.Done, timeoutMs);
        return { ...sasAnswer(sas), phase: "done" };
    },

    async mismatch_sas(args) {
        const sas = await ensureSas(args.timeout_ms ?? DEFAULT_TIMEOUT_MS);
        sas.mismatch();
        return {};
    },

    async cancel_verification(args) {
        await currentRequest().cancel(args.code ? { code: args.code, reason: args.reason ?? args.code } : undefined);
        return {};
    },

    async verification_state() {
        const request = currentRequest();
        const names = Object.fromEntries(
            Object.entries(cryptoApi.VerificationPhase).filter(([, v]) => typeof v === "number").map(([k, v]) => [v, k]),
        );
        return {
            phase: (names[request.phase] ?? String(request.phase)).toLowerCase(),
            cancellation_code: request.cancellationCode ?? null,
        };
    },

    // With `expect` (e.g. {"cross_signing_verified": true}) waits until every given field matches:
    // trust that comes from a signature follows the server's device-list changes.
    async device_status(args) {
        const userId = args.user_id ?? client().getUserId();
        const deviceId = required(args, "device_id");
        const expected = Object.entries(args.expect ?? {});
        let last = null;
        return waitFor(
            `device ${deviceId} to have ${JSON.stringify(args.expect ?? {})}`,
            async () => {
                last = await deviceStatus(userId, deviceId);
                return expected.every(([key, value]) => last[key] === value) ? last : undefined;
            },
            args.timeout_ms ?? DEFAULT_TIMEOUT_MS,
            () => JSON.stringify(last),
            100,
        );
    },

    // Cross-signing keys for this account; answers the server's password step when it asks for one.
    async bootstrap_cross_signing(args) {
        const mx = client();
        const password = args.password ?? state.password;
        state.uiaSteps = 0;
        await crypto().bootstrapCrossSigning({
            setupNewCrossSigning: Boolean(args.reset),
            authUploadDeviceSigningKeys: async (makeRequest) => {
                try {
                    await makeRequest(null);
                } catch (err) {
                    const session = err?.data?.session;
                    if (err?.httpStatus !== 401 || !Array.isArray(err?.data?.flows)) throw err;
                    state.uiaSteps += 1;
                    await makeRequest({
                        type: "m.login.password",
                        identifier: { type: "m.id.user", user: mx.getUserId() },
                        password,
                        session,
                    });
                }
            },
        });
        // The signature of our own device settles a moment after the bootstrap returns (the SDK
        // re-reads our keys); under load it was read too early. Wait for it, bounded.
        await waitFor("our device to be cross-signed", async () => {
            const own = await deviceStatus(mx.getUserId(), mx.getDeviceId());
            return own.cross_signing_verified || undefined;
        }, args.timeout_ms ?? DEFAULT_TIMEOUT_MS).catch(() => undefined);
        const status = await crypto().getCrossSigningStatus();
        return {
            password_steps: state.uiaSteps,
            ready: await crypto().isCrossSigningReady(),
            public_keys_on_device: status.publicKeysOnDevice,
            private_keys_cached: status.privateKeysCachedLocally,
            master_key: await crypto().getCrossSigningKeyId(cryptoApi.CrossSigningKey.Master),
            own_device: await deviceStatus(mx.getUserId(), mx.getDeviceId()),
        };
    },

    // Secret storage with a new recovery key, the cross-signing secrets in it and a new key backup.
    async setup_recovery(args) {
        let generated = null;
        await crypto().bootstrapSecretStorage({
            setupNewSecretStorage: true,
            setupNewKeyBackup: args.backup !== false,
            createSecretStorageKey: async () => {
                generated = await crypto().createRecoveryKeyFromPassphrase(args.passphrase);
                return generated;
            },
        });
        // The SDK starts using the new backup in the background; wait for it.
        if (args.backup !== false) {
            await crypto().checkKeyBackupAndEnable();
            await waitFor("the new key backup to be active",
                async () => (await crypto().getActiveSessionBackupVersion()) !== null,
                args.timeout_ms ?? DEFAULT_TIMEOUT_MS);
        }
        const backup = await serverBackupInfo();
        return {
            recovery_key: generated?.encodedPrivateKey ?? null,
            secret_storage_ready: await crypto().isSecretStorageReady(),
            backup_version: (await crypto().getActiveSessionBackupVersion()) ?? null,
            server_backup_version: backup?.version ?? null,
        };
    },

    // Gives this device an existing recovery key, for reading secret storage set up elsewhere.
    async use_recovery_key(args) {
        const key = cryptoApi.decodeRecoveryKey(required(args, "recovery_key"));
        const keyId = await client().secretStorage.getDefaultKeyId();
        if (!keyId) throw new Error("the account has no default secret storage key");
        state.secretStorageKeys.set(keyId, key);
        return { key_id: keyId };
    },

    // Waits until the server's current backup holds at least `min_keys` keys and this device has
    // nothing left to upload.
    async wait_backup(args) {
        const minKeys = args.min_keys ?? 1;
        const timeoutMs = args.timeout_ms ?? DEFAULT_TIMEOUT_MS;
        let last = null;
        const info = await waitFor(
            `${minKeys} keys in the server's key backup`,
            async () => {
                last = await serverBackupInfo();
                return last && (last.count ?? 0) >= minKeys ? last : undefined;
            },
            timeoutMs,
            () => (last ? `version ${last.version} holds ${last.count ?? 0}` : "no backup version on the server"),
            250,
        );
        return {
            version: info.version,
            count: info.count,
            etag: info.etag ?? null,
            algorithm: info.algorithm,
            active_version: (await crypto().getActiveSessionBackupVersion()) ?? null,
        };
    },

    // Reads the backup key from secret storage (use_recovery_key first) and imports every key of
    // the server's current backup.
    async restore_backup() {
        await crypto().loadSessionBackupPrivateKeyFromSecretStorage();
        const result = await crypto().restoreKeyBackup();
        return { total: result.total, imported: result.imported };
    },

    async logout() {
        const mx = client();
        mx.stopClient();
        await mx.logout(true);
        state.client = null;
        return {};
    },

    async quit() {
        setTimeout(shutdown, 0);
        return {};
    },
};

// ---- the command loop ----

function shutdown() {
    try {
        state.client?.stopClient();
    } finally {
        process.exit(0);
    }
}

function describeError(err) {
    if (err?.httpStatus) {
        return `${err.httpStatus} ${err.errcode ?? err.data?.errcode ?? ""} ${err.data?.error ?? err.message ?? ""}`.trim();
    }
    const cause = err?.cause;
    const detail = cause ? ` (${cause.code ?? ""} ${cause.message ?? cause})` : "";
    return `${err?.message ?? String(err)}${detail}`;
}

async function handle(line) {
    let request;
    try {
        request = JSON.parse(line);
    } catch {
        writeAnswer({ id: null, ok: false, error: "the line is not JSON" });
        return;
    }
    const { id = null, cmd } = request;
    const command = Object.hasOwn(commands, cmd) ? commands[cmd] : null;
    if (!command) {
        writeAnswer({ id, ok: false, error: `unknown command ${JSON.stringify(cmd)}` });
        return;
    }
    try {
        const result = await command(request);
        writeAnswer({ id, ok: true, ...result });
    } catch (err) {
        writeAnswer({ id, ok: false, error: `${cmd}: ${describeError(err)}` });
    }
}

process.on("unhandledRejection", (err) => {
    process.stderr.write(`unhandled rejection: ${describeError(err)}\n`);
});

const input = createInterface({ input: process.stdin, crlfDelay: Infinity });
// Commands run concurrently: a driver may wait on one device while another answers.
input.on("line", (line) => {
    if (line.trim()) handle(line);
});
input.on("close", shutdown);
writeAnswer({ id: null, ok: true, ready: true });
