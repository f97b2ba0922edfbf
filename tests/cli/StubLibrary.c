/* Exports nothing that FFmpeg or the encoder library would. */
int vandrel_cli_stub_marker = 0;
