/* Keeps the library non-empty until its first sources land. */
int vlcommon_placeholder;
