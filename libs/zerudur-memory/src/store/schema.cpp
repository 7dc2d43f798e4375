#include "zerudur_memory/store/schema.h"

#include <fmt/format.h>

namespace zerudur_memory::store {

namespace {

// {0}: vector width, {1}: tokenizer, {2}: embedding model slug.
constexpr std::string_view kTemplate = R"SQL(
CREATE TABLE IF NOT EXISTS entries (
    id INTEGER PRIMARY KEY,
    tier TEXT NOT NULL CHECK (tier IN ('short', 'long')),
    category TEXT,
    scope TEXT NOT NULL CHECK (scope = 'user' OR scope LIKE 'project:%' OR scope LIKE 'role:%'),
    kind TEXT NOT NULL,
    content TEXT NOT NULL,
    content_hash BLOB CHECK (content_hash IS NULL OR length(content_hash) = 32),
    confidence REAL CHECK (confidence IS NULL OR (confidence >= 0 AND confidence <= 1)),
    source_event_log TEXT,
    source_event_seq INTEGER,
    chunk_ordinal INTEGER NOT NULL DEFAULT 0 CHECK (chunk_ordinal >= 0),
    session_id TEXT NOT NULL,
    actor_role TEXT NOT NULL,
    prompt_source TEXT,
    created_at INTEGER NOT NULL,
    event_ts INTEGER NOT NULL,
    active INTEGER NOT NULL DEFAULT 1 CHECK (active IN (0, 1)),
    embed_failures INTEGER NOT NULL DEFAULT 0,
    embed_call_id TEXT,
    recall_count INTEGER NOT NULL DEFAULT 0,
    last_recalled_at INTEGER,
    embedding_present INTEGER NOT NULL DEFAULT 0 CHECK (embedding_present IN (0, 1)),
    pre_status TEXT NOT NULL DEFAULT 'unprocessed' CHECK (pre_status IN ('unprocessed', 'kept', 'discarded')),
    birth_compaction INTEGER CHECK (birth_compaction IS NULL OR birth_compaction >= 0),
    max_aged INTEGER NOT NULL DEFAULT 0 CHECK (max_aged IN (0, 1)),
    CHECK ((tier = 'short' AND (category IS NULL OR category = 'raw'))
        OR (tier = 'long' AND category IS NOT NULL AND category <> 'raw')),
    CHECK (tier <> 'long' OR content_hash IS NOT NULL),
    CHECK ((source_event_log IS NULL) = (source_event_seq IS NULL))
);
CREATE INDEX IF NOT EXISTS idx_entries_tier_session ON entries(tier, session_id);
CREATE INDEX IF NOT EXISTS idx_entries_category ON entries(category) WHERE category IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_entries_scope ON entries(scope);
CREATE INDEX IF NOT EXISTS idx_entries_active_created ON entries(active, created_at);
CREATE INDEX IF NOT EXISTS idx_entries_active_event_ts ON entries(active, event_ts DESC, id DESC);
CREATE INDEX IF NOT EXISTS idx_entries_embed_failures ON entries(embed_failures) WHERE embed_failures > 0;
CREATE INDEX IF NOT EXISTS idx_entries_pending_embed ON entries(id) WHERE embedding_present = 0;
CREATE INDEX IF NOT EXISTS idx_entries_source_event ON entries(source_event_log, source_event_seq)
    WHERE source_event_seq IS NOT NULL;
CREATE UNIQUE INDEX IF NOT EXISTS idx_entries_source_event_unique
    ON entries(source_event_log, source_event_seq, chunk_ordinal) WHERE source_event_seq IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_entries_actor_role ON entries(actor_role);
CREATE INDEX IF NOT EXISTS idx_entries_prompt_source ON entries(prompt_source) WHERE prompt_source IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_entries_recall_freq ON entries(tier, recall_count DESC) WHERE tier = 'long';
CREATE UNIQUE INDEX IF NOT EXISTS idx_entries_long_dedup ON entries(scope, content_hash)
    WHERE tier = 'long' AND active = 1;
CREATE INDEX IF NOT EXISTS idx_entries_rules ON entries(scope, created_at, id)
    WHERE category = 'rule' AND active = 1 AND tier = 'long';
CREATE INDEX IF NOT EXISTS idx_entries_short_session_status ON entries(session_id, pre_status, birth_compaction)
    WHERE tier = 'short' AND active = 1;
CREATE INDEX IF NOT EXISTS idx_entries_short_scope_status ON entries(scope, pre_status)
    WHERE tier = 'short' AND active = 1;
CREATE VIRTUAL TABLE IF NOT EXISTS vec_index USING vec0(
    embedding int8[{0}] distance_metric=cosine,
    scope text,
    tier text,
    session_id text,
    event_ts integer
);
CREATE VIRTUAL TABLE IF NOT EXISTS fts USING fts5(
    content,
    content = 'entries',
    content_rowid = 'id',
    tokenize = '{1}'
);
CREATE TRIGGER IF NOT EXISTS fts_after_insert AFTER INSERT ON entries BEGIN
    INSERT INTO fts(rowid, content) VALUES (new.id, new.content);
END;
CREATE TRIGGER IF NOT EXISTS fts_after_update_content AFTER UPDATE OF content ON entries BEGIN
    INSERT INTO fts(fts, rowid, content) VALUES ('delete', old.id, old.content);
    INSERT INTO fts(rowid, content) VALUES (new.id, new.content);
END;
CREATE TRIGGER IF NOT EXISTS fts_after_delete AFTER DELETE ON entries BEGIN
    INSERT INTO fts(fts, rowid, content) VALUES ('delete', old.id, old.content);
END;
CREATE TRIGGER IF NOT EXISTS vec_after_delete AFTER DELETE ON entries BEGIN
    DELETE FROM vec_index WHERE rowid = old.id;
END;
CREATE TABLE IF NOT EXISTS entry_relations (
    from_id INTEGER NOT NULL REFERENCES entries(id) ON DELETE CASCADE,
    to_id INTEGER NOT NULL REFERENCES entries(id) ON DELETE CASCADE,
    relation TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    reason TEXT,
    PRIMARY KEY (from_id, to_id, relation),
    CHECK (from_id <> to_id)
);
CREATE INDEX IF NOT EXISTS idx_relations_from ON entry_relations(from_id, relation);
CREATE INDEX IF NOT EXISTS idx_relations_to ON entry_relations(to_id, relation);
CREATE TABLE IF NOT EXISTS injected_facts (
    session_id TEXT NOT NULL,
    entry_id INTEGER NOT NULL REFERENCES entries(id) ON DELETE CASCADE,
    injected_at INTEGER NOT NULL,
    PRIMARY KEY (session_id, entry_id)
);
CREATE TABLE IF NOT EXISTS meta (
    key TEXT PRIMARY KEY,
    value BLOB NOT NULL,
    updated_at INTEGER NOT NULL
);
INSERT OR IGNORE INTO meta(key, value, updated_at) VALUES
    ('embedding_model', '{2}', unixepoch()),
    ('embedding_dim', '{0}', unixepoch());
CREATE TABLE IF NOT EXISTS recall_processed_seq (
    source_event_log TEXT PRIMARY KEY,
    cursor INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS compaction_processed_seq (
    source_event_log TEXT PRIMARY KEY,
    cursor INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS short_temp_processed_seq (
    source_event_log TEXT PRIMARY KEY,
    cursor INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS entry_audit (
    id INTEGER PRIMARY KEY,
    entry_id INTEGER NOT NULL REFERENCES entries(id) ON DELETE CASCADE,
    action TEXT NOT NULL CHECK (action IN ('forget', 'restore')),
    actor TEXT NOT NULL,
    scope TEXT NOT NULL,
    tier TEXT NOT NULL CHECK (tier IN ('short', 'long')),
    created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_entry_audit_entry ON entry_audit(entry_id, created_at DESC);
CREATE TABLE IF NOT EXISTS consolidation_drafts (
    draft_id TEXT PRIMARY KEY,
    claim_id TEXT NOT NULL,
    project_scope TEXT NOT NULL,
    category TEXT NOT NULL,
    scope TEXT NOT NULL CHECK (scope = 'user' OR scope LIKE 'project:%' OR scope LIKE 'role:%'),
    content TEXT NOT NULL,
    confidence REAL NOT NULL CHECK (confidence >= 0 AND confidence <= 1),
    superseded_short_ids TEXT NOT NULL,
    produced_at INTEGER NOT NULL,
    state TEXT NOT NULL DEFAULT 'pending' CHECK (state IN ('pending', 'kept', 'merged', 'discarded')),
    drain_id TEXT,
    finalize_failures INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_drafts_project_state ON consolidation_drafts(project_scope, state);
CREATE INDEX IF NOT EXISTS idx_drafts_drain ON consolidation_drafts(drain_id) WHERE drain_id IS NOT NULL;
CREATE TABLE IF NOT EXISTS consolidation_claims (
    claim_id TEXT PRIMARY KEY,
    project_scope TEXT NOT NULL,
    session_id TEXT NOT NULL,
    short_id_lo INTEGER NOT NULL,
    short_id_hi INTEGER NOT NULL,
    worker_id TEXT,
    state TEXT NOT NULL CHECK (state IN ('queued', 'claimed', 'done', 'failed')),
    no_requeue INTEGER NOT NULL DEFAULT 0,
    failures INTEGER NOT NULL DEFAULT 0,
    origin_compaction_seq INTEGER,
    created_at INTEGER NOT NULL,
    claimed_at INTEGER,
    finished_at INTEGER
);
CREATE INDEX IF NOT EXISTS idx_claims_state ON consolidation_claims(state, created_at);
CREATE INDEX IF NOT EXISTS idx_claims_origin ON consolidation_claims(project_scope, origin_compaction_seq)
    WHERE origin_compaction_seq IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_claims_session_live
    ON consolidation_claims(session_id, state, short_id_lo, short_id_hi);
CREATE TABLE IF NOT EXISTS session_compactions (
    session_id TEXT PRIMARY KEY,
    project_scope TEXT NOT NULL,
    count INTEGER NOT NULL DEFAULT 0,
    last_counted_compaction_seq INTEGER NOT NULL DEFAULT 0,
    updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS drain_locks (
    drain_id TEXT PRIMARY KEY,
    project_scope TEXT NOT NULL,
    state TEXT NOT NULL CHECK (state IN ('finalizing', 'done', 'aborted')),
    consolidator_session TEXT NOT NULL,
    no_requeue INTEGER NOT NULL DEFAULT 0,
    llm_call_id TEXT,
    claimed_at INTEGER NOT NULL,
    finished_at INTEGER
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_drain_active_per_scope ON drain_locks(project_scope)
    WHERE state = 'finalizing';
CREATE TABLE IF NOT EXISTS consolidations (
    drain_id TEXT PRIMARY KEY REFERENCES drain_locks(drain_id),
    drained_short_count INTEGER NOT NULL,
    produced_long_count INTEGER NOT NULL,
    superseded_long_count INTEGER NOT NULL,
    archive_path TEXT NOT NULL,
    finalized_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS compaction_outbox (
    source_event_log TEXT NOT NULL,
    compaction_event_seq INTEGER NOT NULL,
    state TEXT NOT NULL CHECK (state IN ('staged', 'events_persisted', 'done')),
    events_persisted INTEGER NOT NULL DEFAULT 0,
    event_count INTEGER NOT NULL DEFAULT 0,
    pending_events TEXT NOT NULL DEFAULT '[]',
    scheduler_prepared INTEGER NOT NULL DEFAULT 0,
    pending_scheduler_events TEXT NOT NULL DEFAULT '[]',
    created_at INTEGER NOT NULL,
    PRIMARY KEY (source_event_log, compaction_event_seq)
);
CREATE TABLE IF NOT EXISTS short_temp (
    source_event_log TEXT NOT NULL,
    source_event_seq INTEGER NOT NULL,
    chunk_ordinal INTEGER NOT NULL DEFAULT 0 CHECK (chunk_ordinal >= 0),
    session_id TEXT NOT NULL,
    content_hash BLOB NOT NULL CHECK (length(content_hash) = 32),
    embedding BLOB,
    embed_call_id TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    PRIMARY KEY (source_event_log, source_event_seq, chunk_ordinal)
);
)SQL";

} // namespace

std::string memory_schema_script(std::size_t embedding_dim, std::string_view tokenizer,
                                 std::string_view embedding_model)
{
    // The three values are our own build constants, never text from outside.
    return fmt::format(fmt::runtime(kTemplate), embedding_dim, tokenizer, embedding_model);
}

std::string memory_schema_script()
{
    return memory_schema_script(kEmbeddingDim, kFtsTokenizer, kEmbeddingModel);
}

} // namespace zerudur_memory::store
