// Types of vantrel-client (src/index.js).

/** The filters of a subscription; each can be changed on the open connection. */
export interface Filters {
  /** Commit events of these collections only (no filter when absent). */
  wantedCollections?: string[];
  /** Events of these accounts only (no filter when absent). */
  wantedDids?: string[];
  /** The largest message (as sent, compressed or not) the server may send; larger events are skipped. At least 1024. */
  maxMessageBytes?: number;
}

export interface Backoff {
  /** The first reconnection waits up to this long (default 500). */
  initialMs: number;
  /** The ceiling, which doubles from initialMs, stops here (default 30000). */
  maxMs: number;
}

export interface SubscribeOptions extends Filters {
  /** ws://host:port (the /subscribe path is added) or the URL of /subscribe. */
  url: string;
  /** Binary zstd messages, decompressed here with the package's dictionary. */
  compress?: boolean;
  /** Start at the first stored event whose time_us is at least this (needs a history on the server). */
  cursor?: number | null;
  /** Reconnect when a connection ends for a reason that may pass (default true). */
  reconnect?: boolean;
  backoff?: Partial<Backoff>;
}

export interface CommitEvent {
  did: string;
  time_us: number;
  kind: 'commit';
  commit: {
    rev: string;
    operation: 'create' | 'update' | 'delete';
    collection: string;
    rkey: string;
    cid?: string;
    record?: unknown;
    [key: string]: unknown;
  };
}

export interface IdentityEvent {
  did: string;
  time_us: number;
  kind: 'identity';
  identity: { seq: number; did: string; time: string; handle?: string; [key: string]: unknown };
}

export interface AccountEvent {
  did: string;
  time_us: number;
  kind: 'account';
  account: { seq: number; did: string; time: string; active: boolean; status?: string; [key: string]: unknown };
}

export type VantrelEvent = CommitEvent | IdentityEvent | AccountEvent;

/** The server's acknowledgement of an options message. */
export interface OptionsAck {
  /** Counts accepted options messages on this connection, from 1. */
  seq: number;
  /** Distinct values in force. */
  wantedCollections: number;
  wantedDids: number;
  /** The largest message the server sends. */
  maxMessageBytes: number;
  /** Only at seq 1: the answer to the connection's cursor. */
  replay?: ReplayAnswer;
}

/**
 * complete: nothing at or after the cursor is missing; truncated: the history does not reach
 * back that far, or has a hole; none: no cursor was asked for, or the server keeps no history.
 */
export type ReplayAnswer = 'complete' | 'truncated' | 'none';

export type Item =
  /** One event, in stream order. */
  | { type: 'event'; event: VantrelEvent }
  /** A connection opened (attempt: failed attempts before it since the last accepted one). */
  | { type: 'open'; url: string; attempt: number }
  /** The server accepted a connection's first options: its acknowledgement and the answer to its cursor (null: none asked). */
  | ({ type: 'replay'; replay: ReplayAnswer; cursor: number | null } & OptionsAck)
  /** A filter change took effect here (seq >= 2). */
  | ({ type: 'options' } & OptionsAck)
  /**
   * Events may be missing before the ones that follow: the resume was truncated, the server
   * keeps no history (no-history), or nothing had been received to resume after (no-position).
   */
  | { type: 'gap'; reason: 'truncated' | 'no-history' | 'no-position'; cursor: number | null }
  /** The connection ended; the next one starts after delayMs. */
  | { type: 'reconnecting'; attempt: number; delayMs: number; code: number; reason: string };

export declare class SubscriptionError extends Error {
  /** The close code when the server ended the subscription (4400, 4429, 1009, ...). */
  code?: number;
  reason?: string;
}

export declare class Subscription implements AsyncIterableIterator<Item> {
  /** The greatest time_us received so far (null before the first event). */
  readonly lastTimeUs: number | null;
  [Symbol.asyncIterator](): this;
  next(): Promise<IteratorResult<Item, undefined>>;
  return(): Promise<IteratorResult<Item, undefined>>;
  /** Keys given replace, null removes, absent keys stay; resolves with the acknowledgement at the switch point. */
  setOptions(changes: { [K in keyof Filters]?: Filters[K] | null }): Promise<OptionsAck>;
  close(): void;
}

export declare function subscribe(options: SubscribeOptions): Subscription;

export declare const DICTIONARY_ID: 1447120468;
export declare const DEFAULT_BACKOFF: Readonly<Backoff>;
export declare const FATAL_CLOSE_CODES: ReadonlyMap<number, string>;
/** Checks that bytes are a zstd dictionary with the server's ID; throws otherwise. */
export declare function checkDictionary(bytes: Uint8Array | ArrayBuffer, where?: string): Uint8Array;
/** The delay before reconnection attempt `attempt` (0 first). */
export declare function backoffDelay(attempt: number, backoff?: Backoff, random?: () => number): number;
export declare function subscribeUrl(url: string, options?: { compress?: boolean; cursor?: number | null }): string;
export declare function optionsMessage(filters: Filters): string;
