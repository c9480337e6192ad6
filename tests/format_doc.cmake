# doc/format.md against the format's constants.
servdb_add_test(format_doc_test LIBRARIES servdb_internal
  DEFINITIONS SERVDB_FORMAT_DOC="${PROJECT_SOURCE_DIR}/doc/format.md")
