# The instrumented programs: one line each. Read by tests/sanitize (which
# registers the CTest tests) and by tests/sanitize/project (which builds the
# programs), so a new program is added here and nowhere else.
#
#   sanitize_fuzz(<name> <libraries>...)  libFuzzer target <name>_fuzz.cpp under
#                                         AddressSanitizer and UBSan, seed corpus
#                                         in corpus/<name>/ (may be missing)
#   sanitize_tsan(<name> <libraries>...)  GoogleTest program <name>_test.cpp
#                                         under ThreadSanitizer
#
# Sources live in tests/sanitize/project/; libraries are the modules' own
# targets (veltrin::core, veltrin::quillon, ...) and veltrin::fakes, built
# once per sanitizer and shared by every program of that sanitizer.
sanitize_fuzz(exchange_redact veltrin::quillon)
sanitize_fuzz(decode_json veltrin::quillon)
sanitize_tsan(exchange_capture_race veltrin::quillon veltrin::fakes)
sanitize_fuzz(protocol_notices veltrin::exchange)
sanitize_tsan(net_client_race veltrin::net veltrin::fakes)
sanitize_tsan(tls_session_race veltrin::net veltrin::fakes)
sanitize_tsan(session_race veltrin::quillon veltrin::fakes)
sanitize_tsan(bridge_jobs_race veltrin::bridge veltrin::fakes)
sanitize_fuzz(backup_list veltrin::backup)
sanitize_fuzz(local_path veltrin::backup)
sanitize_fuzz(bridge_request veltrin::bridge)
sanitize_fuzz(bridge_frames veltrin::bridge)
sanitize_fuzz(cms_detached veltrin::signature)
sanitize_fuzz(task_xml veltrin::jobs)
sanitize_fuzz(harbrix_config_key veltrin::backup)
sanitize_fuzz(harbrix_zip veltrin::backup)
sanitize_fuzz(harbrix_reply veltrin::backup)
sanitize_tsan(desktop_race veltrin::desktop veltrin::fakes)
sanitize_fuzz(qlog_decode veltrin::desktop)
sanitize_tsan(journal_race veltrin::desktop veltrin::fakes)
sanitize_tsan(desktop_updates_race veltrin::desktop veltrin::fakes)
sanitize_tsan(storage_race veltrin::storage veltrin::fakes)
sanitize_fuzz(package_inspect veltrin::archive)
