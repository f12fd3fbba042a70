// Generated from src/command/commands.toml by tools/command-table/generate.py; do not edit.
// The check `lint.command_declarations` fails while this file differs from the declarations.
import { sendCommand } from '../bridge';

export type CapabilityType = 'skill' | 'expert' | 'expert_team';

export interface ProviderIdentity {
  provider: string;
  displayName: string | null;
  verifiedAt: string | null;
  lastLoginAt: string | null;
}

export interface ProviderStatus {
  baseUrl: string;
  configured: boolean;
  billingAuthenticated: boolean;
  username: string | null;
  points: number | null;
  expiresAt: string | null;
  avatarUrl: string | null;
  identities: ProviderIdentity[] | null;
}

export interface SavedLogin {
  username: string | null;
  passwordSaved: boolean;
}

export interface NetworkRoute {
  proxyUrl: null;
}

export interface PasswordLoginInput {
  username: string;
  password: string;
  deviceUuid: string;
  rememberPassword: boolean;
}

export interface DingTalkOAuthStart {
  authorizeUrl: string;
  mode: string;
}

export interface DingTalkExchangeInput {
  ticket: string;
  deviceUuid: string;
  rememberPassword: boolean;
}

export interface DingTalkExchangeResult {
  isNewUser: boolean;
  providerName: string;
  provider: ProviderStatus;
}

export interface CommunityRequestInput {
  path: string;
  method: 'GET' | 'POST' | 'DELETE';
  body: unknown;
}

export interface CommunityImageUploadInput {
  mediaType: string;
  bytes: Uint8Array | number[];
}

export interface ModelsCatalogFetch {
  status: number;
  etag: string | null;
  body: unknown;
}

export interface ComputerUseStatus {
  supported: boolean;
  helperPath: string;
  daemonRunning: boolean;
  accessibility: boolean | null;
  screenRecording: boolean | null;
  error: string;
}

export interface PiTaskStatus {
  alive: boolean;
  closing?: boolean;
  generation?: number;
  lastActivityMs?: number;
  lastSequence?: number;
  present: boolean;
}

export interface ChatMessage {
  role: 'user' | 'assistant';
  text: string;
  images?: string[];
}

export interface DurableWorkspaceSnapshot {
  version: number;
  revision: number;
  values: Record<string, string>;
}

export interface ExtractedReference {
  path: string;
  kind: string;
  text: string;
  truncated: boolean;
  warnings: string[];
  imageDataUrl: string | null;
}

export interface GitSummary {
  branch: string;
  changeCount: number;
}

export interface GitSnapshot {
  branch: string;
  files: string[];
  diff: string;
}

export interface GoalCheckpoint {
  id: number;
  title: string;
  detail: string;
  done: boolean;
}

export interface Goal {
  id: string;
  objective: string;
  successCriteria: string;
  context: string;
  status: string;
  checkpoints: GoalCheckpoint[];
  currentCheckpoint: number;
  createdAt: number;
  updatedAt: number;
  inputTokens: number;
  outputTokens: number;
}

export interface GoalInput {
  objective: string;
  successCriteria: string;
  context: string;
}

export interface SessionSummary {
  id: string;
  sessionId: string;
  name: string | null;
  preview: string;
  cwd: string;
  updatedAt: number | null;
  path: string;
}

export interface DingTalkProfile {
  profile: string;
  corpName: string | null;
  userName: string | null;
  status: string | null;
  isCurrent: boolean;
}

export interface DingTalkConnectorInfo {
  id: string;
  name: string;
  description: string;
  repository: string;
  installed: boolean;
  configured: boolean;
  enabled: boolean;
  binding: boolean;
  profile: string | null;
  account: string | null;
  displayName: string | null;
  profiles: DingTalkProfile[];
}

export interface GithubConnectorInfo {
  id: string;
  name: string;
  description: string;
  repository: string;
  installed: boolean;
  configured: boolean;
  enabled: boolean;
  account: string | null;
  displayName: string | null;
}

export interface InstalledSkill {
  name: string;
  description: string;
  path: string;
  scope: string;
  enabled: boolean;
}

export interface SkillLoadError {
  path: string;
  message: string;
}

export interface SkillListing {
  cwd: string;
  skills: InstalledSkill[];
  errors: SkillLoadError[];
}

export interface SkillListingReply {
  data: SkillListing[];
}

export interface SkillSwitch {
  effectiveEnabled: boolean;
}

export interface InstalledSkillResult {
  name: string;
  path: string;
}

export interface MarketplaceInstallResult {
  id: string;
  name: string;
  path: string;
  sha256: string;
  downloaded: boolean;
}

export interface SkillPreflight {
  name: string;
  fileCount: number;
  sourceBytes: number;
  archiveBytes: number;
  sha256: string;
}

export interface GeneratedImage {
  imageDataUrl: string;
  path: string;
  size: string;
  quality: string;
}

export interface DesignImage {
  imageUrl: string;
}

export interface DesignStoryboard {
  text: string;
  model: string;
}

export interface DesignVideoTask {
  taskId: string;
  status: string;
  videoUrl: string | null;
}

export interface VideoSourceInfo {
  token: string;
  name: string;
  mimeType: string;
  size: number;
  lastModified: number;
  playbackUrl: string;
}

/** Every command of the core and the host's plugin commands that the interface calls. */
export interface Commands {
  open_external_url: { args: { url: string }; reply: null };
  open_in_file_manager: { args: { path: string }; reply: null };
  open_task_window: { args: { threadId: string }; reply: null };
  reveal_in_finder: { args: { path: string }; reply: null };
  sync_app_appearance: { args: { dark: boolean }; reply: null };
  take_pending_open_targets: { args: Record<string, never>; reply: string[] };
  dingtalk_oauth_cancel: { args: Record<string, never>; reply: null };
  dingtalk_oauth_start: { args: { mode: 'login' | 'bind'; deviceUuid: string; frontendBase?: string | null }; reply: DingTalkOAuthStart };
  dingtalk_oauth_ticket_exchange: { args: { input: DingTalkExchangeInput }; reply: DingTalkExchangeResult };
  provider_clear_billing_session: { args: Record<string, never>; reply: null };
  provider_clear_model_session: { args: Record<string, never>; reply: null };
  provider_clear_session: { args: Record<string, never>; reply: null };
  provider_get: { args: Record<string, never>; reply: ProviderStatus };
  provider_login_password: { args: { input: PasswordLoginInput }; reply: ProviderStatus };
  provider_logout: { args: Record<string, never>; reply: null };
  provider_logout_all: { args: Record<string, never>; reply: null };
  provider_reset_damaged_credentials: { args: { confirmed: boolean }; reply: null };
  provider_saved_login: { args: Record<string, never>; reply: SavedLogin };
  update_network_route: { args: Record<string, never>; reply: NetworkRoute };
  billing_check_in_claim: { args: Record<string, never>; reply: unknown };
  billing_check_in_status: { args: Record<string, never>; reply: unknown };
  billing_points: { args: Record<string, never>; reply: unknown };
  billing_points_ledger: { args: { page?: number | null; pageSize?: number | null }; reply: unknown };
  billing_pricing: { args: Record<string, never>; reply: unknown };
  billing_records: { args: { page?: number | null; pageSize?: number | null }; reply: unknown };
  billing_summary: { args: { range?: string | null }; reply: unknown };
  billing_sync: { args: { deviceId: string; records: unknown[] }; reply: unknown };
  community_request: { args: { input: CommunityRequestInput }; reply: unknown };
  community_upload_image: { args: { input: CommunityImageUploadInput }; reply: unknown };
  models_catalog_fetch: { args: { ifNoneMatch?: string | null }; reply: ModelsCatalogFetch };
  browser_cancel: { args: { threadId: string; requestIds: string[] }; reply: null };
  cu_permission_pane: { args: { kind: 'accessibility' | 'screenRecording' }; reply: null };
  cu_permission_register: { args: Record<string, never>; reply: ComputerUseStatus };
  cu_permission_status: { args: Record<string, never>; reply: ComputerUseStatus };
  load_pi_blob_image: { args: { reference: string }; reply: string };
  open_system_preferences_privacy: { args: Record<string, never>; reply: null };
  pi_task_abort: { args: { taskId: string }; reply: null };
  pi_task_close: { args: { taskId: string }; reply: null };
  pi_task_create: { args: { taskId: string; cwd: string; model?: string | null; modelConfig?: unknown; provider?: string | null; effort?: string | null; sessionPath?: string | null; developerInstructions?: string | null; activeSkillNames?: string[] | null; expertReferences?: unknown; enabledSkillNames?: string[] | null; fastMode?: boolean | null; approvalMode?: string | null; imageGenerationEnabled?: boolean | null; allowHostTools?: string[] | null; availableModels?: unknown[] | null; expertIds?: string[] | null; collaborationMode?: string | null; goalMode?: boolean | null; browserEnabled?: boolean | null; folderEnabled?: boolean | null; userInputEnabled?: boolean | null; planYoloPhase?: string | null; planning?: boolean | null }; reply: null };
  pi_task_prompt: { args: { taskId: string; text: string; requestId?: string | null; images?: string[] | null; streamingBehavior?: string | null; operation?: string | null; model?: string | null; modelConfig?: unknown; provider?: string | null; effort?: string | null; mode?: string | null; enabled?: boolean | null; entryId?: string | null; instructions?: string | null; fastMode?: boolean | null; imageGenerationEnabled?: boolean | null; planYoloPhase?: string | null; planning?: boolean | null }; reply: null };
  pi_task_status: { args: { taskId: string }; reply: PiTaskStatus };
  pi_task_tool_result: { args: { taskId: string; toolCallId: string; result?: unknown; error?: string | null }; reply: null };
  chat_cancel: { args: { requestId: string }; reply: boolean };
  chat_complete: { args: { model: string; effort: string; messages: ChatMessage[] }; reply: string };
  chat_stream: { args: { requestId: string; model: string; effort: string; messages: ChatMessage[]; webSearch: boolean; fastMode: boolean }; reply: null };
  create_git_worktree: { args: { workspace: string; threadId: string }; reply: string };
  durable_workspace_state_load: { args: Record<string, never>; reply: DurableWorkspaceSnapshot };
  durable_workspace_state_save: { args: { snapshot: DurableWorkspaceSnapshot; baseRevision?: number | null }; reply: boolean };
  extract_reference_text: { args: { workspace: string; path: string; query?: string | null }; reply: ExtractedReference };
  git_snapshot: { args: { workspace: string }; reply: GitSnapshot };
  git_summary: { args: { workspace: string }; reply: GitSummary };
  goal_clear: { args: Record<string, never>; reply: Goal };
  goal_complete: { args: Record<string, never>; reply: Goal };
  goal_get: { args: Record<string, never>; reply: Goal | null };
  goal_pause: { args: Record<string, never>; reply: Goal };
  goal_resume: { args: Record<string, never>; reply: Goal };
  goal_set: { args: { input: GoalInput }; reply: Goal };
  goal_toggle_checkpoint: { args: { index: number }; reply: Goal };
  import_reference_files: { args: { workspace: string; sources: string[] }; reply: string[] };
  load_workspace_image: { args: { workspace: string; threadId: string; path: string }; reply: string };
  open_task_folder: { args: { threadId: string; relativePath: string }; reply: null };
  open_workspace_file: { args: { workspace: string; threadId: string; path: string }; reply: null };
  prepare_reference_workspace: { args: { workspace: string; threadId: string }; reply: string };
  save_text_file: { args: { destination: string; contents: string }; reply: null };
  save_workspace_file_copy: { args: { workspace: string; threadId: string; path: string; destination: string }; reply: null };
  workspace_files: { args: { workspace: string }; reply: string[] };
  workspace_read_file: { args: { workspace: string; path: string }; reply: string };
  workspace_write_file: { args: { workspace: string; path: string; content: string }; reply: null };
  pi_session_delete: { args: { sessionId: string }; reply: boolean };
  pi_session_list: { args: Record<string, never>; reply: SessionSummary[] };
  pi_session_rename: { args: { sessionId: string; name: string }; reply: boolean };
  cancel_generated_skill_install: { args: { threadId: string; callId?: string | null }; reply: null };
  delete_personal_skill: { args: { path: string; name: string }; reply: null };
  dingtalk_dws_bind: { args: Record<string, never>; reply: DingTalkConnectorInfo };
  dingtalk_dws_get: { args: Record<string, never>; reply: DingTalkConnectorInfo };
  dingtalk_dws_select_profile: { args: { profile: string }; reply: DingTalkConnectorInfo };
  dingtalk_dws_unbind: { args: Record<string, never>; reply: DingTalkConnectorInfo };
  github_plugin_connect: { args: { token: string }; reply: GithubConnectorInfo };
  github_plugin_disconnect: { args: Record<string, never>; reply: GithubConnectorInfo };
  github_plugin_get: { args: Record<string, never>; reply: GithubConnectorInfo };
  github_plugin_set_enabled: { args: { enabled: boolean }; reply: GithubConnectorInfo };
  install_generated_skill: { args: { threadId: string; callId: string; relativePath: string; capabilityType: CapabilityType }; reply: InstalledSkillResult };
  install_marketplace_skill: { args: { id: string; name: string; sha256: string }; reply: MarketplaceInstallResult };
  install_skill: { args: { sourcePath: string; capabilityType: CapabilityType }; reply: InstalledSkillResult };
  list_installed_skills: { args: { workspace: string }; reply: SkillListingReply };
  list_personal_capability_types: { args: Record<string, never>; reply: Record<string, CapabilityType> };
  set_installed_skill_enabled: { args: { path: string; name: string; enabled: boolean }; reply: SkillSwitch };
  skill_market_my_submissions: { args: { page: number; limit: number }; reply: unknown };
  skill_market_preflight: { args: { sourcePath: string }; reply: SkillPreflight };
  skill_market_public_list: { args: { page: number; limit: number; search?: string | null; viewer?: boolean | null }; reply: unknown };
  skill_market_republish: { args: { submissionId: string; lockVersion: number }; reply: unknown };
  skill_market_resubmit: { args: { submissionId: string; sourcePath: string; displayName: string; reason: string; confirmedSafe: boolean; capabilityType: string; expertProfile?: string | null }; reply: unknown };
  skill_market_submit: { args: { sourcePath: string; displayName: string; reason: string; confirmedSafe: boolean; capabilityType: string; expertProfile?: string | null }; reply: unknown };
  skill_market_unpublish: { args: { submissionId: string; lockVersion: number }; reply: unknown };
  skill_market_withdraw: { args: { submissionId: string }; reply: unknown };
  uninstall_platform_skill: { args: { path: string; name: string; marketplaceId?: string | null }; reply: null };
  cache_recovery_images: { args: { images: string[] }; reply: string[] };
  cancel_image_generation: { args: { threadId: string }; reply: null };
  delete_recovery_images: { args: { references: string[] }; reply: null };
  generate_image: { args: { callId: string; threadId: string; prompt: string; size?: string | null; quality?: string | null; referenceImages?: string[] | null }; reply: GeneratedImage };
  list_generated_images: { args: { threadId: string }; reply: string[] };
  load_generated_image: { args: { path: string }; reply: string };
  load_recovery_images: { args: { references: string[] }; reply: string[] };
  save_image_copy: { args: { imageDataUrl: string; destination: string }; reply: null };
  cancel_local_transcription: { args: { callId: string }; reply: boolean };
  design_image_generate: { args: { model: string; prompt: string; referenceImages?: string[] | null }; reply: DesignImage };
  design_reference_upload: { args: { dataUrl: string }; reply: string };
  design_storyboard_complete: { args: { prompt: string }; reply: DesignStoryboard };
  design_video_cancel: { args: { taskId: string }; reply: boolean };
  design_video_create: { args: { model: string; prompt: string; ratio: string; resolution: string; duration: number; referenceImages?: string[] | null }; reply: DesignVideoTask };
  design_video_query: { args: { taskId: string }; reply: DesignVideoTask };
  read_video_source_range: { args: { token: string; offset: number; length: number }; reply: number[] };
  register_video_source: { args: { path: string }; reply: VideoSourceInfo };
  release_video_source: { args: { token: string }; reply: null };
  transcribe_audio: { args: { audio: Uint8Array | number[]; mimeType: string; callId?: string | null }; reply: string };
  transcribe_video_source: { args: { token: string; callId?: string | null }; reply: string };
  'plugin:dialog|open': { args: { options: { title?: string; multiple?: boolean; directory?: boolean; defaultPath?: string; filters?: { name: string; extensions: string[] }[] } }; reply: string | string[] | null };
  'plugin:dialog|save': { args: { options: { title?: string; defaultPath?: string; filters?: { name: string; extensions: string[] }[] } }; reply: string | null };
  'plugin:window|close': { args: Record<string, never>; reply: null };
}

export type CommandName = keyof Commands;
export type CommandArgs<K extends CommandName> = Commands[K]['args'];
export type CommandReply<K extends CommandName> = Commands[K]['reply'];
/** The arguments after the name: they may be left out where none is required. */
export type ArgsParameter<K extends CommandName> = Record<string, never> extends CommandArgs<K> ? [args?: CommandArgs<K>] : [args: CommandArgs<K>];
/** The shape of `invoke`, for code that is handed it. */
export type Invoke = <K extends CommandName>(name: K, ...args: ArgsParameter<K>) => Promise<CommandReply<K>>;

/** Calls a command with its declared arguments; answers its declared reply, or rejects with the core's text. */
export function invoke<K extends keyof Commands>(name: K, ...args: ArgsParameter<K>): Promise<Commands[K]['reply']> {
  return sendCommand(name, args[0]) as Promise<Commands[K]['reply']>;
}
